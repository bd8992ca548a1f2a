#include "station/fleet/fleet_link.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "station/store/pg_schema.h"

namespace vornstation {

using Clock = std::chrono::steady_clock;

namespace {

// The first key of the station-name locks; the second is the name's hash.
constexpr int kStationLockSpace = 0x766f726e;

int ms_until(Clock::time_point t) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(d, INT_MAX)));
}

}  // namespace

bool valid_station_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxStationName) return false;
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && !std::strchr("._-", ch)) return false;
    return true;
}

FleetLink::~FleetLink() {
    stop();
    for (int fd : wake_fd_)
        if (fd >= 0) close(fd);
}

bool FleetLink::open(const std::string& conninfo, const std::string& password, const std::vector<std::string>& units,
                     std::string* why) {
    for (const auto& u : units) units_ += (units_.empty() ? "" : ",") + u;
    if (pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = "cannot make a pipe";
        return false;
    }
    return c_.open(conninfo, password, why) && claim_name(why);
}

// The lock lives as long as this connection: a process that dies, however it dies,
// lets go of its name, and one that runs keeps any other from taking it.
bool FleetLink::claim_name(std::string* why) {
    PgResult got =
        c_.query("SELECT pg_try_advisory_lock($1, hashtext($2))", PgParams().num(kStationLockSpace).text(station_));
    if (!got.ok()) {
        *why = "station " + station_ + ": " + got.error();
        return false;
    }
    if (got.text(0, 0) != "t") {
        PgResult who = c_.query("SELECT host, pid FROM stations WHERE name = $1", PgParams().text(station_));
        *why = "station " + station_ + " is already running" +
               (who.rows() == 1 ? " (host " + who.text(0, 0) + ", pid " + who.text(0, 1) + ")" : std::string()) +
               "; each station of a fleet needs a name of its own";
        return false;
    }
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    PgParams p;
    p.text(station_).text(host).num(getpid()).text(units_).num(times_.lease.count());
    PgResult row = c_.query(
        "INSERT INTO stations(name, host, pid, units, started, heartbeat, lease_ms)"
        " VALUES($1, $2, $3, $4, now(), now(), $5) ON CONFLICT (name) DO UPDATE SET host = $2, pid = $3,"
        " units = $4, started = now(), heartbeat = now(), lease_ms = $5, gone = false",
        p);
    if (!row.ok() || !c_.exec(std::string("LISTEN ") + kJobChannel)) {
        *why = "station " + station_ + ": " + (row.ok() ? c_.error() : row.error());
        return false;
    }
    connected_ = true;
    return true;
}

void FleetLink::publish_units(UnitSource source, OnStation on_station) {
    unit_source_ = std::move(source);
    on_station_ = std::move(on_station);
}

std::vector<StationView> FleetLink::stations() const {
    std::lock_guard<std::mutex> lock(view_mu_);
    return view_;
}

void FleetLink::start(OnJob on_job, OnPoll on_poll) {
    on_job_ = std::move(on_job);
    on_poll_ = std::move(on_poll);
    thread_ = std::thread([this] { loop(); });
}

void FleetLink::stop() {
    if (stopping_.exchange(true) || !thread_.joinable()) return;
    const char b = 0;
    (void)!write(wake_fd_[1], &b, 1);
    thread_.join();
}

// A heartbeat on a connection that was lost takes the name and the channel up again.
bool FleetLink::beat() {
    const bool was = connected_;
    if (!was) {
        if (!c_.ensure()) return false;
        std::string why;
        if (!claim_name(&why)) {
            std::fprintf(stderr, "vornstation: %s\n", why.c_str());
            return false;
        }
        std::fprintf(stderr, "vornstation: station %s: the database is back\n", station_.c_str());
        if (on_reach_) on_reach_(true, "");
    }
    const std::string units = unit_source_ ? unit_source_().dump() : "[]";
    const bool ok =
        c_.query("UPDATE stations SET heartbeat = now(), gone = false, unit_state = $2::jsonb WHERE name = $1",
                 PgParams().text(station_).text(units))
            .ok();
    if (!ok && was) went_away();
    connected_ = ok;
    return ok;
}

// Said once an outage, however it was noticed; the next heartbeat connects again.
void FleetLink::went_away() {
    connected_ = false;
    std::fprintf(stderr, "vornstation: station %s: the database is away: %s\n", station_.c_str(), c_.error().c_str());
    if (on_reach_) on_reach_(false, c_.error());
}

// Any station may clear up after a gone one; the row lock lets exactly one do it.
void FleetLink::reap_gone() {
    PgTxn txn(c_);
    if (!txn.ok()) return;
    PgResult gone = c_.query(
        "SELECT name FROM stations WHERE NOT gone AND name <> $1"
        " AND heartbeat < now() - lease_ms * interval '1 millisecond' FOR UPDATE SKIP LOCKED",
        PgParams().text(station_));
    for (int i = 0; i < gone.rows(); ++i) {
        const std::string name = gone.text(i, 0);
        PgParams p;
        p.text(name).text(kJobChannel).text(station_);
        // Untouched jobs may run anywhere; a job whose card is in the gone station's
        // unit waits there for it, with a reason that says where the card is.
        PgResult moved = c_.query(
            "WITH back AS (UPDATE jobs SET state = 'pending', station = '', unit = '', reason = ''"
            "   WHERE station = $1 AND state = 'processing' AND NOT touched RETURNING id),"
            // Held with no cause a unit could take up: the station's return or the
            // operator ends it.
            " held AS (UPDATE jobs SET state = 'held', gone_hold = true, hold = 'undecided',"
            "   reason = 'station ' || $1 || ' is gone; its card is in unit ' || unit"
            "   WHERE station = $1 AND state = 'processing' AND touched RETURNING id)"
            " SELECT pg_notify($2, id || ' ' || $3) FROM (SELECT id FROM back UNION ALL SELECT id FROM held) x",
            p);
        if (!moved.ok() || !c_.query("UPDATE stations SET gone = true WHERE name = $1", PgParams().text(name)).ok())
            return;
        std::fprintf(stderr, "vornstation: station %s is gone; %d of its jobs cleared up\n", name.c_str(),
                     moved.rows());
    }
    txn.commit();
}

namespace {

// The units column: the names, comma-separated.
std::vector<std::string> split_units(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        if (comma > from) out.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

}  // namespace

// Read with every heartbeat, so what the API shows of the fleet is never older than a
// beat, and a request never waits on the database for it.
void FleetLink::read_stations() {
    PgResult r = c_.query(
        "SELECT name, units, unit_state::text, gone OR heartbeat < now() - lease_ms * interval '1 millisecond',"
        " draining FROM stations ORDER BY name");
    if (!r.ok()) return;
    std::vector<StationView> now;
    for (int i = 0; i < r.rows(); ++i) {
        StationView v;
        v.name = r.text(i, 0);
        v.units = split_units(r.text(i, 1));
        v.unit_state = nlohmann::json::parse(r.text(i, 2), nullptr, false);
        if (!v.unit_state.is_array()) v.unit_state = nlohmann::json::array();
        v.gone = r.text(i, 3) == "t";
        v.draining = r.text(i, 4) == "t";
        now.push_back(std::move(v));
    }
    std::vector<StationView> before;
    {
        std::lock_guard<std::mutex> lock(view_mu_);
        before.swap(view_);
        view_ = now;
    }
    if (!on_station_) return;
    for (const StationView& v : now) {
        if (v.name == station_) continue;
        const auto was =
            std::find_if(before.begin(), before.end(), [&](const StationView& b) { return b.name == v.name; });
        if (was == before.end() || !(*was == v)) on_station_(v);
    }
}

void FleetLink::drain_notifications() {
    if (!PQconsumeInput(c_.raw())) {
        went_away();
        return;
    }
    // A card's steps come in bursts of changes to one job: each job and station of the
    // burst is told once.
    std::vector<std::pair<int64_t, std::string>> heard;
    std::set<std::pair<int64_t, std::string>> seen;
    while (PGnotify* n = PQnotifies(c_.raw())) {
        const std::string payload = n->extra ? n->extra : "";
        PQfreemem(n);
        const auto space = payload.find(' ');
        if (space == std::string::npos) continue;
        std::pair<int64_t, std::string> change{std::strtoll(payload.c_str(), nullptr, 10), payload.substr(space + 1)};
        if (seen.insert(change).second) heard.push_back(std::move(change));
    }
    for (const auto& [id, by] : heard) on_job_(id, by);
}

void FleetLink::loop() {
    auto next_beat = Clock::now(), next_poll = Clock::now() + times_.fallback_poll;
    while (!stopping_) {
        if (Clock::now() >= next_beat) {
            if (beat()) {
                reap_gone();
                read_stations();
            }
            next_beat = Clock::now() + times_.heartbeat;
        }
        if (Clock::now() >= next_poll) {
            on_poll_();
            next_poll = Clock::now() + times_.fallback_poll;
        }
        // The heartbeat's own queries may have read notifications off the socket already:
        // those are taken before waiting on it.
        if (connected_) drain_notifications();
        pollfd fds[2] = {{wake_fd_[0], POLLIN, 0}, {connected_ ? PQsocket(c_.raw()) : -1, POLLIN, 0}};
        ::poll(fds, 2, ms_until(std::min(next_beat, next_poll)));
    }
}

}  // namespace vornstation
