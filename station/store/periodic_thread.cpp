/*
 * Runs `first` on its own thread, then `each` after every period; stop() sets the flag under the
 * mutex, wakes the wait and joins, returning true only on its first call.
 */
#include "station/store/periodic_thread.h"

namespace vornstation {

void PeriodicThread::start(std::chrono::microseconds every, std::function<void()> first, std::function<void()> each) {
    thread_ = std::thread([this, every, first = std::move(first), each = std::move(each)] {
        first();
        std::unique_lock<std::mutex> lock(mu_);
        while (!cv_.wait_for(lock, every, [this] { return stopping_; })) {
            // Unlocked during each(), so stop() can set the flag without waiting for the run.
            lock.unlock();
            each();
            lock.lock();
        }
    });
}

bool PeriodicThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return false;
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return true;
}

}  // namespace vornstation
