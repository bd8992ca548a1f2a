// Which job store a station runs on, from its settings: its own SQLite file, or the
// database its fleet shares. Refuses what would leak the database password or confuse
// two stations.
#ifndef VORN_STATION_STORE_OPEN_H
#define VORN_STATION_STORE_OPEN_H

#include <memory>
#include <string>

#include "station/fleet/fleet_link.h"
#include "station/station_config.h"
#include "station/store/job_store.h"

namespace vornstation {

// Whether the store setting names a shared database rather than the local file.
bool is_database_store(const std::string& store);

// Refuses a connection string that holds a password (it would show in the process list
// and the config): the password belongs in store_password_file.
bool check_store_string(const std::string& store, std::string* why);

// The configured name, or the host's.
std::string station_name(const StationConfig& c);

std::unique_ptr<JobStore> open_store(const StationConfig& c, std::string* why);
// The station's presence in its fleet, for a station on a shared database (after
// open_store, which makes the schema); refused while another process has its name.
std::unique_ptr<FleetLink> open_fleet_link(const StationConfig& c, std::string* why);

}  // namespace vornstation

#endif
