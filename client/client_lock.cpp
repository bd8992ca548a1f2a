#include "client/client_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vornclient {
namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(2);
constexpr mode_t kLockMode = 0666;  // every user that may use the daemon shares it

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

std::string default_lock_path(int key) { return "/tmp/vornd.client." + std::to_string(key) + ".lock"; }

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
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            depth_ = 1;
            return Outcome::Taken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = "cannot lock " + path_ + ": " + std::strerror(errno);
            return Outcome::Failed;
        }
        if (std::chrono::steady_clock::now() >= deadline || (stop && stop->load())) return Outcome::TimedOut;
        std::this_thread::sleep_for(kLockPoll);
    }
}

void ClientLock::release() {
    if (depth_ == 0) return;
    if (--depth_ == 0) flock(fd_, LOCK_UN);
}

}  // namespace vornclient
