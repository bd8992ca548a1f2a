/*
 * Keeps records as one JSON object per line in an append-only file, in the order they were
 * appended. append writes and fsyncs a line, read parses the lines back, clear empties the file,
 * and set_aside sends refused records to a second file.
 */
#include "station/store/step_outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vornstation {

// A missing file counts as empty.
bool StepOutbox::empty() const {
    struct stat st;
    return stat(path_.c_str(), &st) != 0 || st.st_size == 0;
}

namespace {

bool append_line(const std::string& path, const nlohmann::json& record) {
    const std::string line = record.dump() + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write or a failed fsync reports false; the cut line then fails to parse, and read
    // drops it.
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool StepOutbox::append(const nlohmann::json& record) { return append_line(path_, record); }

bool StepOutbox::set_aside(const nlohmann::json& record, const std::string& refusal) {
    return append_line(aside_path(), {{"record", record}, {"refused", refusal}});
}

std::vector<nlohmann::json> StepOutbox::read() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

bool StepOutbox::clear() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    // No file means there is nothing to clear.
    if (fd < 0) return errno == ENOENT;
    const bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace vornstation
