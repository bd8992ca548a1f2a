// A station's presence in its fleet, on a connection of its own to the shared database:
// the station's row and heartbeat, the lock on its name that keeps a second process of
// the same name from starting, the wake-ups that other stations' job changes send, and
// the clearing up after a station that is gone.
#ifndef VORN_STATION_FLEET_LINK_H
#define VORN_STATION_FLEET_LINK_H

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/fleet_times.h"
#include "station/pg_conn.h"

namespace vornstation {

class FleetLink {
public:
    // A job changed somewhere in the fleet; `by` is the station that changed it.
    using OnJob = std::function<void(int64_t id, const std::string& by)>;
    using OnPoll = std::function<void()>;

    explicit FleetLink(std::string station, FleetTimes t = {}) : station_(std::move(station)), times_(t) {}
    ~FleetLink();
    FleetLink(const FleetLink&) = delete;
    FleetLink& operator=(const FleetLink&) = delete;

    // Connects, takes the station's name (refused while another process holds it) and
    // writes its row; false with the reason.
    bool open(const std::string& conninfo, const std::string& password, const std::vector<std::string>& units,
              std::string* why);
    void start(OnJob on_job, OnPoll on_poll);
    void stop();

    // Whether the database answered the last heartbeat.
    bool connected() const { return connected_; }

private:
    bool claim_name(std::string* why);
    bool beat();
    void reap_gone();
    void drain_notifications();
    void loop();

    const std::string station_;
    const FleetTimes times_;
    std::string units_;
    PgConn c_;
    OnJob on_job_;
    OnPoll on_poll_;
    std::thread thread_;
    int wake_fd_[2] = {-1, -1};
    std::atomic<bool> stopping_{false}, connected_{false};
};

}  // namespace vornstation

#endif
