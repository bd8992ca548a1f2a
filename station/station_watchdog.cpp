#include "station/station_watchdog.h"

#include <algorithm>

namespace vornstation {

StationWatchdog::StationWatchdog(vorn::SystemNotifier& notify, Check check)
    : notify_(notify), check_(std::move(check)) {}

StationWatchdog::~StationWatchdog() { stop(); }

void StationWatchdog::start() {
    if (!notify_.enabled()) return;
    std::chrono::microseconds every = kStatusRefresh;
    if (notify_.watchdog_usec() != 0) every = std::min(every, std::chrono::microseconds(notify_.watchdog_usec() / 2));
    const auto ready = [this] {
        std::string first;
        // Ready once the server has answered its first request.
        check_(&first);
        notify_.ready(first.c_str());
    };
    thread_.start(every, ready, [this] { check_and_ping(); });
}

void StationWatchdog::stop() {
    if (thread_.stop()) notify_.stopping();
}

void StationWatchdog::check_and_ping() {
    std::string status;
    // A check that hangs holds the pings back, which is what lets systemd act.
    const bool works = check_(&status);
    if (works && notify_.watchdog_usec() != 0) notify_.ping();
    notify_.status(status.c_str());
}

}  // namespace vornstation
