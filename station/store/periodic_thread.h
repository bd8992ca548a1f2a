// A thread of the station's own that runs one piece of work at once and then every
// period until it is stopped: the watchdog's checks, the retention sweep.
#ifndef VORN_STATION_PERIODIC_THREAD_H
#define VORN_STATION_PERIODIC_THREAD_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vornstation {

class PeriodicThread {
public:
    PeriodicThread() = default;
    ~PeriodicThread() { stop(); }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // `first` runs at once, then `each` every `every` until stop().
    void start(std::chrono::microseconds every, std::function<void()> first, std::function<void()> each);
    // Waits for a run under way to end; false when it was stopped before.
    bool stop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vornstation

#endif
