// The fleet as one station shows it: every unit of every station, named station/unit;
// the targets a job may name; and the other stations' job and unit changes on this
// station's event stream.
#ifndef VORN_STATION_FLEET_VIEW_H
#define VORN_STATION_FLEET_VIEW_H

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/fleet/fleet_link.h"
#include "station/http/event_hub.h"
#include "station/http/http_api.h"
#include "station/pool/unit_pool.h"
#include "station/store/job_store.h"
#include "station/store/pg_job_store.h"

namespace vornstation {

// This station's units as its pool describes them, then every other station's as its
// last heartbeat published them; each with its station and its fleet name. A gone
// station's units are shown lost, with the reason.
nlohmann::json fleet_units_json(const std::string& me, const nlohmann::json& mine,
                                const std::vector<StationView>& stations);

// Whether a job may name `target`: a station of the fleet, one of its units as
// "station/unit", or a unit name some station has. A station that is gone or draining
// still counts: a job for it waits for it.
bool fleet_knows_target(const std::string& target, const std::string& me,
                        const std::function<bool(const std::string&)>& my_unit,
                        const std::vector<StationView>& stations);

// Makes the station's API show the whole fleet and its heartbeat publish the station's
// units; before the API is made and the link started.
void show_fleet(FleetLink& link, UnitPool& pool, EventHub& events, ApiOptions* api);
// Another station's change of a job goes to this station's event stream too, and any
// change may have made a job this station's units can take.
void start_fleet(FleetLink& link, JobStore& store, EventHub& events, UnitPool& pool);

}  // namespace vornstation

#endif
