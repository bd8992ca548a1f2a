#include "station/station_watchdog.h"

#include <algorithm>

namespace vornstation {

StationWatchdog::StationWatchdog(vorn::SystemNotifier& notify, Check check)
    : notify_(notify), check_(std::move(check)) {}

StationWatchdog::~StationWatchdog() { stop(); }

void StationWatchdog::start() {
    if (!notify_.enabled()) return;
    thread_ = std::thread([this] { run(); });
}

void StationWatchdog::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    notify_.stopping();
}

void StationWatchdog::run() {
    std::string first;
    // Ready once the server has answered its first request.
    check_(&first);
    notify_.ready(first.c_str());
    std::chrono::microseconds every = kStatusRefresh;
    if (notify_.watchdog_usec() != 0)
        every = std::min(every, std::chrono::microseconds(notify_.watchdog_usec() / 2));
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, every, [this] { return stopping_; })) {
        lock.unlock();
        std::string status;
        // A check that hangs holds the pings back, which is what lets systemd act.
        const bool works = check_(&status);
        if (works && notify_.watchdog_usec() != 0) notify_.ping();
        notify_.status(status.c_str());
        lock.lock();
    }
}

}  // namespace vornstation
