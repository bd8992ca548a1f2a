// The advisory lock that keeps client processes from filling the one command block
// at the same time. flock() on a small file: the kernel drops it when the process
// dies, so a killed client never leaves the others locked out.
#ifndef VORN_CLIENT_CLIENT_LOCK_H
#define VORN_CLIENT_CLIENT_LOCK_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace vornclient {

// "/tmp/vornd.client.<key>.lock": one lock per command block.
std::string default_lock_path(int key);

class ClientLock {
public:
    explicit ClientLock(std::string path) : path_(std::move(path)) {}
    ~ClientLock();
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;

    enum class Outcome { Taken, TimedOut, Failed };
    // Called once when a wait for the lock has lasted kNoticeAfter, with the pid of
    // the holder (0 when the lock file does not say).
    using Notice = std::function<void(int holder_pid)>;
    static constexpr std::chrono::milliseconds kNoticeAfter{1000};
    void set_notice(Notice fn) { notice_ = std::move(fn); }

    // Nested calls only count; the lock is released when the last holder lets go.
    // Waits at most until `deadline`, or until `*stop` becomes true (TimedOut then);
    // Failed means the file could not be opened (`why` then says why).
    Outcome acquire(std::chrono::steady_clock::time_point deadline, std::string* why,
                    const std::atomic<bool>* stop = nullptr);
    void release();
    bool held() const { return depth_ > 0; }

    // The pid the holder wrote into the lock file; 0 when there is none.
    int holder_pid() const;

private:
    void note_holder();

    std::string path_;
    Notice notice_;
    int fd_ = -1;
    int depth_ = 0;
};

}  // namespace vornclient

#endif
