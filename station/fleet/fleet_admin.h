// `vornstation --fleet ...`: the operator's commands on a fleet's database, run with the
// store settings of a station's config (or --store): make or migrate the schema, list
// the stations and their heartbeats, drain a station, move a job that has not reached a
// card.
#ifndef VORN_STATION_FLEET_ADMIN_H
#define VORN_STATION_FLEET_ADMIN_H

#include <cstdio>
#include <string>
#include <vector>

#include "station/store/pg_conn.h"

namespace vornstation {

extern const char kFleetUsage[];

// Runs one command (its words: name and arguments) on the connected database; prints
// to `out`, and false with the reason.
bool run_fleet_command(PgConn& db, const std::vector<std::string>& words, std::FILE* out, std::string* why);

}  // namespace vornstation

#endif
