#include "station/fleet/fleet_view.h"

#include <algorithm>

#include "station/http/unit_json.h"
#include "station/job/job_json.h"

namespace vornstation {

using nlohmann::json;

namespace {

json named_in_fleet(json unit, const std::string& station) {
    unit["station"] = station;
    unit["fleet_name"] = station + "/" + unit.value("name", "");
    return unit;
}

// Another station's units: what its heartbeat said, unless it has gone silent since.
json remote_units(const StationView& s) {
    json out = json::array();
    for (const json& u : s.unit_state) {
        if (!u.is_object()) continue;
        json r = named_in_fleet(u, s.name);
        r["remote"] = true;
        r["draining"] = s.draining;
        r["gone"] = s.gone;
        if (s.gone) {
            r["alive"] = false;
            r["ready"] = false;
            r["job"] = nullptr;
            r["why"] = "station " + s.name + " is gone";
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

json fleet_units_json(const std::string& me, const json& mine, const std::vector<StationView>& stations) {
    json out = json::array();
    for (const json& u : mine) out.push_back(named_in_fleet(u, me));
    for (const StationView& s : stations)
        if (s.name != me)
            for (json& u : remote_units(s)) out.push_back(std::move(u));
    return out;
}

bool fleet_knows_target(const std::string& target, const std::string& me,
                        const std::function<bool(const std::string&)>& my_unit,
                        const std::vector<StationView>& stations) {
    const size_t slash = target.find('/');
    const std::string station = slash == std::string::npos ? target : target.substr(0, slash);
    const std::string unit = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    const auto has = [](const StationView& s, const std::string& u) {
        return std::find(s.units.begin(), s.units.end(), u) != s.units.end();
    };
    if (slash == std::string::npos) {
        // A station's name, or a unit of whichever station has one of that name.
        if (target == me || my_unit(target)) return true;
        return std::any_of(stations.begin(), stations.end(),
                           [&](const StationView& s) { return s.name == target || has(s, target); });
    }
    if (station == me) return my_unit(unit);
    return std::any_of(stations.begin(), stations.end(),
                       [&](const StationView& s) { return s.name == station && has(s, unit); });
}

void show_fleet(FleetLink& link, UnitPool& pool, EventHub& events, ApiOptions* api) {
    const std::string me = link.station();
    api->units = [&link, &pool, me] { return fleet_units_json(me, units_to_json(pool.units()), link.stations()); };
    api->target_known = [&link, &pool, me](const std::string& target) {
        return fleet_knows_target(
            target, me, [&pool](const std::string& u) { return pool.has_unit(u); }, link.stations());
    };
    // The page learns of the database going and coming without asking.
    link.on_reach([&events](bool reachable, const std::string& why) {
        events.publish("store", {{"reachable", reachable}, {"why", reachable ? "" : store_away_reason(why)}});
    });
    link.publish_units([&pool] { return units_to_json(pool.units()); },
                       [&events](const StationView& s) {
                           for (const json& u : remote_units(s)) events.publish("unit", u);
                       });
}

void start_fleet(FleetLink& link, JobStore& store, EventHub& events, UnitPool& pool) {
    const std::string me = link.station();
    link.start(
        // The job is read for the stream only while someone follows it: on a busy fleet
        // every station hears of every step of every card, and reading each would take the
        // store's connection from the units.
        [&store, &events, &pool, me](int64_t id, const std::string& by) {
            pool.wake();
            if (by == me || events.readers() == 0) return;
            if (auto j = store.get(id))
                events.publish("job", job_to_json(*j));
            else
                events.publish("job-deleted", {{"id", id}});
        },
        [&pool] { pool.wake(); });
}

}  // namespace vornstation
