// Tells systemd that a service is ready, what it is doing (one short line), and that its
// loop still runs (the watchdog). Does nothing at all unless systemd asked for it through
// NOTIFY_SOCKET, and sends no watchdog pings unless WATCHDOG_USEC is set.
#ifndef VORN_SYSTEM_NOTIFY_H
#define VORN_SYSTEM_NOTIFY_H

#include <cstdint>
#include <string>

namespace vorn {

class SystemNotifier {
public:
    // Reads the environment once. The variables must stay: each message is sent to the
    // socket NOTIFY_SOCKET names at that moment.
    SystemNotifier();

    bool enabled() const { return enabled_; }
    // The watchdog's period in microseconds, 0 when none was asked for.
    uint64_t watchdog_usec() const { return watchdog_usec_; }

    void ready(const char* status);
    // Sent only when it differs from the last one.
    void status(const char* status);
    void stopping();
    // A ping now.
    void ping();
    // Once per pass of a service loop: a ping when half the period has passed since the
    // last one. Costs a test of one member when no watchdog was asked for, a clock read
    // otherwise.
    void tick() {
        if (watchdog_usec_ != 0) tick_clock();
    }

private:
    void tick_clock();
    void send(const std::string& message);

    bool enabled_ = false;
    uint64_t watchdog_usec_ = 0;
    uint64_t next_ping_usec_ = 0;
    std::string last_status_;
};

}  // namespace vorn

#endif
