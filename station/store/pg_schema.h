// The fleet database's schema as a list of numbered migrations. Every station applies
// the ones its database lacks when it starts, under an advisory lock, so stations
// started together neither race nor apply one twice.
#ifndef VORN_STATION_PG_SCHEMA_H
#define VORN_STATION_PG_SCHEMA_H

#include <string>

#include "station/store/pg_conn.h"

namespace vornstation {

// Every change of a job is announced on this channel, its payload "<job id> <station>",
// the station being the one that made the change.
constexpr char kJobChannel[] = "vorn_jobs";

// The version this build's migrations lead to.
int schema_version_latest();

// Brings the database up to the latest version; false with the reason. A database of a
// newer version than this build knows is refused: an older station must not run on it.
bool migrate_schema(PgConn& c, std::string* why);

}  // namespace vornstation

#endif
