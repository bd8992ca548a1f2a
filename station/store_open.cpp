/*
 * Picks the job store from the configuration: an empty store string means the SQLite file in the
 * state folder, and anything else is a PostgreSQL connection string for PgJobStore. For the
 * database, the string must parse and carry no password, the station name must be valid, the
 * password comes from its file, and the state folder must exist for the outbox before open.
 * open_fleet_link builds its link from the same string and password.
 */
#include "station/store_open.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "station/store/pg_job_store.h"
#include "station/store/sqlite_job_store.h"

namespace vornstation {

namespace {

constexpr size_t kMinPassword = 1;

}  // namespace

bool is_database_store(const std::string& store) { return !store.empty(); }

bool check_store_string(const std::string& store, std::string* why) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(store.c_str(), &err);
    if (!opts) {
        *why = std::string("store: not a connection string: ") + (err ? err : "out of memory");
        PQfreemem(err);
        return false;
    }
    bool has_password = false;
    // A password keyword with an empty value is not counted.
    for (PQconninfoOption* o = opts; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) has_password = true;
    PQconninfoFree(opts);
    if (has_password) {
        *why =
            "store: the connection string holds a password; put the password in a file of mode 0600 and"
            " name it in store_password_file instead";
        return false;
    }
    return true;
}

std::string station_name(const StationConfig& c) {
    if (!c.station.empty()) return c.station;
    // The buffer is one byte longer than a host name, zeroed, and one byte is kept back from
    // gethostname, so the name stays terminated even when cut short.
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

namespace {

bool store_password(const StationConfig& c, std::string* password, std::string* why) {
    // Without a password file the password stays empty and the call succeeds.
    return c.store_password_file.empty() ||
           read_secret(c.store_password_file, "store password", kMinPassword, password, why);
}

}  // namespace

std::unique_ptr<JobStore> open_store(const StationConfig& c, std::string* why) {
    if (!is_database_store(c.store)) {
        auto s = std::make_unique<SqliteJobStore>();
        if (!s->open(c.state_dir, why)) return nullptr;
        return s;
    }
    if (!check_store_string(c.store, why)) return nullptr;
    const std::string name = station_name(c);
    if (!valid_station_name(name)) {
        *why = "station name \"" + name + "\": letters, digits, '.', '_' and '-' only, at most " +
               std::to_string(kMaxStationName);
        return nullptr;
    }
    std::string password;
    if (!store_password(c, &password, why)) return nullptr;
    auto s = std::make_unique<PgJobStore>(name);
    if (mkdir(c.state_dir.c_str(), 0750) != 0 && errno != EEXIST) {
        *why = "state folder " + c.state_dir + ": " + std::strerror(errno);
        return nullptr;
    }
    // Set before open, so the outbox path is in place before the store first connects.
    s->keep_unwritten_in(c.state_dir + "/" + kOutboxFile);
    if (!s->open(c.store, password, why)) {
        *why = "job store " + name + ": " + *why;
        return nullptr;
    }
    return s;
}

std::unique_ptr<FleetLink> open_fleet_link(const StationConfig& c, std::string* why) {
    std::string password;
    if (!store_password(c, &password, why)) return nullptr;
    std::vector<std::string> units;
    for (const auto& u : c.units) units.push_back(u.name);
    auto link = std::make_unique<FleetLink>(station_name(c), c.fleet_times);
    if (!link->open(c.store, password, units, why)) return nullptr;
    return link;
}

}  // namespace vornstation
