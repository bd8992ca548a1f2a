/*
 * Keeps the journal of a batch run in an append-only text file. open replays every complete line
 * already in the file through apply, building one JournalLine per batch line number. start, note
 * and finish each build a journal line, apply it to the in-memory map, then append it and sync it
 * to disk. line(n) answers from the map, giving a default New entry for lines never seen.
 */
#include "client/issue_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vornclient {

namespace {

constexpr char kSuffix[] = ".journal";

// Steps before which the job takes the card for its own.
bool changes_card(IssueStep s) {
    return s == IssueStep::Interim || s == IssueStep::Write || s == IssueStep::Recover || s == IssueStep::Print;
}

// Steps whose good end a resumed job builds on.
bool resume_needs(IssueStep s) { return s == IssueStep::Write || s == IssueStep::Verify || s == IssueStep::Print; }

}  // namespace

std::string journal_path(const std::string& batch) { return batch + kSuffix; }

IssueJournal::~IssueJournal() {
    if (fd_ >= 0) ::close(fd_);
}

bool IssueJournal::open(const std::string& path, std::string* why) {
    // O_APPEND sends every write to the end of the file. pread with an explicit offset reads the
    // file from the start regardless of the file position.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *why = "cannot open the journal " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // Each read continues at the offset equal to the bytes gathered so far; the loop ends at end
    // of file (0) or on an error (-1).
    while ((n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (n < 0) {
        *why = "cannot read the journal " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
        apply(text.substr(at, nl - at));
        at = nl + 1;
    }
    // A line the host stopped in the middle of is ended, so the next one stands alone.
    if (at < text.size() && !append("")) {
        *why = "cannot write the journal " + path;
        return false;
    }
    return true;
}

// Text whose first token is not a positive number is ignored, and so is any unknown keyword. Later
// lines for the same job overwrite earlier values; for example, "3 issued 1a2b 5400" sets job 3 to
// Issued with serial 0x1a2b and 5400 ms.
void IssueJournal::apply(const std::string& text) {
    std::istringstream in(text);
    int n = 0;
    std::string what;
    if (!(in >> n >> what) || n <= 0) return;
    JournalLine& l = lines_[n];
    std::string a, b;
    if (what == "start") {
        l.status = JournalLine::Status::InProgress;
    } else if (what == "own" && in >> a) {
        l.resume.serial = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 16));
    } else if (what == "ok" && in >> a >> b) {
        // Only the write, verify and print steps mark progress for a resume; an "ok" for any other
        // step changes nothing.
        if (a == issue_step_name(IssueStep::Write) || a == issue_step_name(IssueStep::Verify)) l.resume.written = true;
        if (a == issue_step_name(IssueStep::Print)) l.resume.printed = true;
    } else if (what == "issued" && in >> a >> b) {
        l.status = JournalLine::Status::Issued;
        l.resume.serial = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 16));
        l.ms = static_cast<uint32_t>(std::strtoul(b.c_str(), nullptr, 10));
    } else if (what == "failed") {
        l.status = JournalLine::Status::Failed;
        std::getline(in >> std::ws, l.reason);
    }
}

JournalLine IssueJournal::line(int n) const {
    auto it = lines_.find(n);
    return it == lines_.end() ? JournalLine() : it->second;
}

bool IssueJournal::append(const std::string& text) {
    const std::string l = text + "\n";
    // A short write counts as a failure, and fdatasync makes the line durable before the caller
    // sends the next unit command.
    if (::write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
    return ::fdatasync(fd_) == 0;
}

bool IssueJournal::start(int n) {
    const std::string t = std::to_string(n) + " start";
    apply(t);
    return append(t);
}

bool IssueJournal::note(int n, const IssueEvent& e) {
    std::string t;
    // An "own" line is written only for a card-changing step that is not yet finished and has a
    // known serial.
    if (!e.finished && changes_card(e.step) && e.serial != 0)
        t = std::to_string(n) + " own " + serial_text(e.serial);
    else if (e.finished && resume_needs(e.step) && e.record && e.record->completed)
        t = std::to_string(n) + " ok " + issue_step_name(e.step) + " " + serial_text(e.serial);
    if (t.empty()) return true;
    apply(t);
    return append(t);
}

bool IssueJournal::finish(int n, const IssueResult& r) {
    std::string t = std::to_string(n);
    if (r.ok()) {
        t += " issued " + serial_text(r.serial) + " " + std::to_string(r.total_ms);
    } else {
        std::string reason = r.reason;
        // Newlines are flattened so the reason stays on its one line; apply reads the reason to
        // the end of the line.
        for (char& ch : reason)
            if (ch == '\n') ch = ' ';
        t += " failed " + reason;
    }
    apply(t);
    return append(t);
}

}  // namespace vornclient
