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

#include <nlohmann/json.hpp>

#include "station/fleet/fleet_times.h"
#include "station/store/pg_conn.h"

namespace vornstation {

constexpr size_t kMaxStationName = 64;
// A station name is one path segment of "station/unit": letters, digits, '.', '_', '-'.
bool valid_station_name(const std::string& name);

// A station of the fleet as its row last read: its units by name, their state as its
// heartbeat last published it, and whether it is gone or draining.
struct StationView {
    std::string name;
    std::vector<std::string> units;
    nlohmann::json unit_state = nlohmann::json::array();
    bool gone = false, draining = false;

    bool operator==(const StationView& o) const {
        return name == o.name && units == o.units && unit_state == o.unit_state && gone == o.gone &&
               draining == o.draining;
    }
};

class FleetLink {
public:
    // A job changed somewhere in the fleet; `by` is the station that changed it.
    using OnJob = std::function<void(int64_t id, const std::string& by)>;
    using OnPoll = std::function<void()>;
    // The station's own units as they stand, written with every heartbeat.
    using UnitSource = std::function<nlohmann::json()>;
    // Another station's units changed (or it came or went), as read after a heartbeat.
    using OnStation = std::function<void(const StationView&)>;
    // The database stopped answering (with the reason) or answers again.
    using OnReach = std::function<void(bool reachable, const std::string& why)>;

    explicit FleetLink(std::string station, FleetTimes t = {}) : station_(std::move(station)), times_(t) {}
    ~FleetLink();
    FleetLink(const FleetLink&) = delete;
    FleetLink& operator=(const FleetLink&) = delete;

    // Connects, takes the station's name (refused while another process holds it) and
    // writes its row; false with the reason.
    bool open(const std::string& conninfo, const std::string& password, const std::vector<std::string>& units,
              std::string* why);
    // Before start: what the heartbeat publishes of this station's units, and who hears of
    // the other stations' changes.
    void publish_units(UnitSource source, OnStation on_station = nullptr);
    void on_reach(OnReach f) { on_reach_ = std::move(f); }
    void start(OnJob on_job, OnPoll on_poll);
    void stop();

    // Every station of the fleet, this one included, as last read (empty before the first
    // heartbeat).
    std::vector<StationView> stations() const;
    const std::string& station() const { return station_; }

    // Whether the database answered the last heartbeat.
    bool connected() const { return connected_; }

private:
    bool claim_name(std::string* why);
    bool beat();
    void reap_gone();
    void read_stations();
    void went_away();
    void drain_notifications();
    void loop();

    const std::string station_;
    const FleetTimes times_;
    std::string units_;
    PgConn c_;
    OnJob on_job_;
    OnPoll on_poll_;
    UnitSource unit_source_;
    OnStation on_station_;
    OnReach on_reach_;
    mutable std::mutex view_mu_;
    std::vector<StationView> view_;  // under view_mu_
    std::thread thread_;
    int wake_fd_[2] = {-1, -1};
    std::atomic<bool> stopping_{false}, connected_{false};
};

}  // namespace vornstation

#endif
