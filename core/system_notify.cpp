/*
 * Sends readiness, status lines and watchdog pings to systemd through sd_notify, only when built
 * with systemd and NOTIFY_SOCKET is set; each ping sets the next one due half a watchdog period
 * later on the monotonic clock.
 */
#include "core/system_notify.h"

#include <time.h>

#include <cstdlib>

#ifdef VORN_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace vorn {

namespace {

constexpr uint64_t kUsecPerSec = 1000000;
constexpr uint64_t kNsecPerUsec = 1000;

uint64_t monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 3 s and 500000 ns give 3000500 us.
    return static_cast<uint64_t>(ts.tv_sec) * kUsecPerSec + static_cast<uint64_t>(ts.tv_nsec) / kNsecPerUsec;
}

}  // namespace

SystemNotifier::SystemNotifier() {
#ifdef VORN_HAVE_SYSTEMD
    enabled_ = std::getenv("NOTIFY_SOCKET") != nullptr;
    uint64_t usec = 0;
    // It also checks WATCHDOG_PID, so a child started with our environment does not ping.
    if (enabled_ && sd_watchdog_enabled(0, &usec) > 0) watchdog_usec_ = usec;
#endif
}

void SystemNotifier::send(const std::string& message) {
#ifdef VORN_HAVE_SYSTEMD
    if (enabled_) sd_notify(0, message.c_str());
#else
    (void)message;
#endif
}

void SystemNotifier::ready(const char* status) {
    last_status_ = status;
    send(std::string("READY=1\nSTATUS=") + status);
    if (watchdog_usec_ != 0) ping();
}

void SystemNotifier::status(const char* status) {
    // Repeating the status last sent costs no message; while disabled, last_status_ is left
    // unchanged.
    if (!enabled_ || last_status_ == status) return;
    last_status_ = status;
    send(std::string("STATUS=") + status);
}

void SystemNotifier::stopping() { send("STOPPING=1"); }

void SystemNotifier::ping() {
    send("WATCHDOG=1");
    // With a period of 10000000 us the next ping falls due 5 s from now, and tick_clock() sends it
    // once the clock reaches that.
    next_ping_usec_ = monotonic_usec() + watchdog_usec_ / 2;
}

void SystemNotifier::tick_clock() {
    if (monotonic_usec() >= next_ping_usec_) ping();
}

}  // namespace vorn
