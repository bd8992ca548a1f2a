// The station's settings: a JSON config file (units, listen address, state folder,
// token file) with command-line overrides, and the checks that refuse an unsafe start.
#ifndef VORN_STATION_STATION_CONFIG_H
#define VORN_STATION_STATION_CONFIG_H

#include <string>
#include <vector>

#include "station/fleet/fleet_times.h"
#include "station/job_log.h"
#include "station/pool/unit_pool.h"
#include "station/store/retention.h"

namespace vornstation {

constexpr char kDefaultListen[] = "127.0.0.1";
constexpr int kDefaultPort = 8470;
constexpr char kDefaultStateDir[] = "/var/lib/vornstation";

struct StationConfig {
    std::string listen = kDefaultListen;
    int port = kDefaultPort;
    std::string state_dir = kDefaultStateDir;
    std::string token_file;
    LogFormat log_format = LogFormat::Logfmt;
    std::vector<UnitConfig> units;
    // Empty: the station's own SQLite file in state_dir. Otherwise the connection string
    // (a postgresql:// URI or key=value words) of the database a fleet shares; its
    // password comes only from store_password_file.
    std::string store;
    std::string store_password_file;
    std::string station;     // this station's name in the fleet; empty: the host's name
    FleetTimes fleet_times;  // heartbeat_ms, lease_ms, fallback_poll_ms
    Retention retention;     // checked by check_retention once the command line is applied too
};

// Reads the config file; false with the reason (the file and the field).
bool load_config(const std::string& path, StationConfig* c, std::string* why);
// Applies --listen, --port, --state-dir, --token-file, --log-format, --store, --station,
// --keep-jobs-days, --keep-images-days; false for anything else.
bool apply_arguments(int argc, char** argv, std::string* config_path, StationConfig* c, std::string* why);

bool is_loopback(const std::string& address);
// The token from its file: refused when the file is missing, empty, or can be read or
// written by anyone but its owner.
bool read_token(const std::string& path, std::string* token, std::string* why);
// The first line of a file only its owner may read or write, at least `min_length`
// characters; `what` names the secret in the reason ("token").
bool read_secret(const std::string& path, const std::string& what, size_t min_length, std::string* secret,
                 std::string* why);
// The token the listen address needs (empty on loopback without a token file); false
// when the start must be refused.
bool token_for(const StationConfig& c, std::string* token, std::string* why);

}  // namespace vornstation

#endif
