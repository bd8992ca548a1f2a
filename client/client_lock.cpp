#include "client/client_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "contract/vornshm.h"

namespace vornclient {
namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(2);
constexpr mode_t kLockMode = 0666;  // every user that may use the daemon shares it
constexpr size_t kPidTextSize = 16;

int open_lock_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
    if (fd >= 0) {
        fchmod(fd, kLockMode);  // umask must not lock other users out; may fail, harmless
        return fd;
    }
    // A file made by another user may be read-only for us; flock works on it all the same.
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

std::string default_lock_path(int key) { return VORN_LOCK_FILE_PREFIX + std::to_string(key) + VORN_LOCK_FILE_SUFFIX; }

ClientLock::~ClientLock() {
    if (fd_ >= 0) close(fd_);
}

ClientLock::Outcome ClientLock::acquire(std::chrono::steady_clock::time_point deadline, std::string* why,
                                        const std::atomic<bool>* stop) {
    if (depth_ > 0) {
        ++depth_;
        return Outcome::Taken;
    }
    if (fd_ < 0) fd_ = open_lock_file(path_);
    if (fd_ < 0) {
        *why = "cannot open lock file " + path_ + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    const auto notice_at = std::chrono::steady_clock::now() + kNoticeAfter;
    bool noticed = false;
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            depth_ = 1;
            note_holder();
            return Outcome::Taken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = "cannot lock " + path_ + ": " + std::strerror(errno);
            return Outcome::Failed;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (stop && stop->load())) return Outcome::TimedOut;
        if (!noticed && now >= notice_at && notice_) {
            noticed = true;
            notice_(holder_pid());
        }
        std::this_thread::sleep_for(kLockPoll);
    }
}

// Leaves our pid in the file for a client that waits; a file we could only open for
// reading keeps its old text, which holder_pid() then reports (a hint, nothing more).
void ClientLock::note_holder() {
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd_, 0) == 0) (void)!pwrite(fd_, text.data(), text.size(), 0);
}

int ClientLock::holder_pid() const {
    if (fd_ < 0) return 0;
    char buf[kPidTextSize] = {};
    const ssize_t n = pread(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    return std::atoi(buf);
}

void ClientLock::release() {
    if (depth_ == 0) return;
    if (--depth_ == 0) flock(fd_, LOCK_UN);
}

}  // namespace vornclient
