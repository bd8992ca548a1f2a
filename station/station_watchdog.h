// The station's side of systemd's watchdog: a thread that, every half period, checks that
// the station still works (its HTTP server answers, the store and the pool can be read)
// and only then pings; STATUS shows the readiness line. A station whose server or pool
// hangs stops pinging and systemd restarts it.
#ifndef VORN_STATION_STATION_WATCHDOG_H
#define VORN_STATION_STATION_WATCHDOG_H

#include <chrono>
#include <functional>
#include <string>

#include "core/system_notify.h"
#include "station/store/periodic_thread.h"

namespace vornstation {

// STATUS is refreshed this often when no watchdog period asks for more.
constexpr std::chrono::seconds kStatusRefresh{5};

class StationWatchdog {
public:
    // `check` says whether the station works and fills its one-line state.
    using Check = std::function<bool(std::string* status)>;

    StationWatchdog(vorn::SystemNotifier& notify, Check check);
    ~StationWatchdog();
    // Sends READY=1 with the first state once the first check is done, then runs until
    // stop(). Nothing when systemd did not ask for notifications.
    void start();
    void stop();

private:
    void check_and_ping();

    vorn::SystemNotifier& notify_;
    Check check_;
    PeriodicThread thread_;
};

}  // namespace vornstation

#endif
