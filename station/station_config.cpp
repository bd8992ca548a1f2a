/*
 * Reads the station's settings from a JSON config file and from command-line options given as
 * pairs, and finds the bearer token the listener needs. load_config fills a StationConfig field by
 * field, then checks the units, the port and the fleet times. Each check stops at the first
 * problem and puts a message in why, prefixed with the path. token_for asks for a token unless the
 * listen address is a loopback name, and reads it from a file that only its owner may access.
 */
#include "station/station_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vornstation {

using nlohmann::json;

namespace {

constexpr int kMaxPort = 65535;
constexpr size_t kMinTokenLength = 16;

// Stops at the first missing or malformed field. The name is written to out before the key is
// checked, so out may be partly filled on failure. An integer key is taken as it is; a string key
// goes through vornclient::parse_key. pid_file falls back to the library's default, and lock_file
// stays empty when absent.
bool unit_from_json(const json& u, size_t i, UnitConfig* out, std::string* why) {
    const std::string at = "units[" + std::to_string(i) + "]";
    if (!u.is_object() || !u.contains("name") || !u["name"].is_string() || u["name"].get<std::string>().empty()) {
        *why = at + ": needs a name";
        return false;
    }
    out->name = u["name"].get<std::string>();
    if (!u.contains("key")) {
        *why = at + ": needs a segment key";
        return false;
    }
    const json& k = u["key"];
    if (k.is_number_integer())
        out->key = k.get<int>();
    else if (!k.is_string() || !vornclient::parse_key(k.get<std::string>().c_str(), &out->key)) {
        *why = at + ".key: a number, or a string in decimal or 0x hex";
        return false;
    }
    out->pid_file = u.value("pid_file", std::string(vornclient::kDefaultPidFile));
    out->lock_file = u.value("lock_file", std::string());
    return true;
}

// One of the fleet's times: a whole number of milliseconds within its bounds.
struct TimeSetting {
    const char* name;
    std::chrono::milliseconds FleetTimes::*field;
    long least, most;
};
// Drives fleet_times_from_json: each row pairs a config name with its FleetTimes member and its
// inclusive bounds.
const TimeSetting kTimeSettings[] = {
    {"heartbeat_ms", &FleetTimes::heartbeat, kMinHeartbeatMs, kMaxHeartbeatMs},
    {"lease_ms", &FleetTimes::lease, kMinLeaseMs, kMaxLeaseMs},
    {"fallback_poll_ms", &FleetTimes::fallback_poll, kMinFallbackPollMs, kMaxFallbackPollMs},
};

// A setting absent from j keeps the value t already holds. So the lease check compares the final
// values, defaults included: with heartbeat_ms 1000, lease_ms must be at least kMinBeatsPerLease
// times 1000.
bool fleet_times_from_json(const json& j, FleetTimes* t, std::string* why) {
    for (const TimeSetting& s : kTimeSettings) {
        if (!j.contains(s.name)) continue;
        const json& v = j[s.name];
        if (!v.is_number_integer() || v.get<long>() < s.least || v.get<long>() > s.most) {
            *why = std::string(s.name) + ": a whole number of milliseconds from " + std::to_string(s.least) + " to " +
                   std::to_string(s.most);
            return false;
        }
        t->*s.field = std::chrono::milliseconds(v.get<long>());
    }
    // Runs after all three settings are read, so the order of the keys in the file does not
    // matter.
    if (t->lease < t->heartbeat * kMinBeatsPerLease) {
        *why = "lease_ms: " + std::to_string(t->lease.count()) + " is less than " + std::to_string(kMinBeatsPerLease) +
               " heartbeats (heartbeat_ms " + std::to_string(t->heartbeat.count()) +
               "); a station would be taken for gone after one slow beat";
        return false;
    }
    return true;
}

// The retention settings by their names in the config file.
std::vector<std::pair<std::string, int64_t*>> retention_fields(Retention* r) {
    // Shared by load_config and retention_option, so each name is written once. The pointers aim
    // into r and are valid only while r lives.
    return {{"keep_jobs_days", &r->keep_jobs_days}, {"keep_images_days", &r->keep_images_days}};
}

// The same setting by its option: "--keep-jobs-days" for keep_jobs_days.
int64_t* retention_option(const std::string& option, Retention* r) {
    // Builds each option from its field name by prefixing "--" and turning underscores into
    // hyphens.
    for (const auto& [name, field] : retention_fields(r)) {
        std::string flag = "--" + name;
        std::replace(flag.begin(), flag.end(), '_', '-');
        if (option == flag) return field;
    }
    return nullptr;
}

// Accepts base-10 text only. It rejects an empty string, trailing characters ("7d") and overflow.
// errno is reset first so that an earlier ERANGE is not taken as this call's.
bool whole_number(const std::string& v, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end || errno == ERANGE) return false;
    *out = n;
    return true;
}

}  // namespace

bool load_config(const std::string& path, StationConfig* c, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Parses without exceptions; bad JSON comes back as a discarded value and is reported like a
    // non-object.
    const json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *why = path + ": not a JSON object";
        return false;
    }
    // json::value throws when a key is present with the wrong type; this block turns that into one
    // message. Fields read before the failing one are already overwritten in c.
    try {
        c->listen = j.value("listen", c->listen);
        c->port = j.value("port", c->port);
        c->state_dir = j.value("state_dir", c->state_dir);
        c->token_file = j.value("token_file", c->token_file);
        if (j.contains("log_format") && !log_format_from_name(j.at("log_format").get<std::string>(), &c->log_format)) {
            *why = path + ": log_format: " + kLogFormats;
            return false;
        }
        c->store = j.value("store", c->store);
        c->store_password_file = j.value("store_password_file", c->store_password_file);
        c->station = j.value("station", c->station);
    } catch (const json::exception&) {
        *why = path +
               ": listen, state_dir, token_file, log_format, store, store_password_file and station are"
               " strings, port a number";
        return false;
    }
    for (const auto& [name, field] : retention_fields(&c->retention)) {
        if (!j.contains(name)) continue;
        if (!j[name].is_number_integer()) {
            *why = path + ": " + name + ": a whole number of days";
            return false;
        }
        *field = j[name].get<int64_t>();
    }
    if (!j.contains("units") || !j["units"].is_array() || j["units"].empty()) {
        *why = path + ": units must list at least one unit";
        return false;
    }
    std::set<std::string> names;
    // Units come only from the file; anything c held before is dropped.
    c->units.clear();
    for (size_t i = 0; i < j["units"].size(); ++i) {
        UnitConfig u;
        if (!unit_from_json(j["units"][i], i, &u, why)) {
            *why = path + ": " + *why;
            return false;
        }
        if (!names.insert(u.name).second) {
            *why = path + ": unit " + u.name + " is named twice";
            return false;
        }
        c->units.push_back(u);
    }
    // Checked after the units, so a bad unit is reported before a bad port.
    if (c->port < 0 || c->port > kMaxPort) {
        *why = path + ": port out of range";
        return false;
    }
    if (!fleet_times_from_json(j, &c->fleet_times, why)) {
        *why = path + ": " + *why;
        return false;
    }
    return true;
}

// Every option takes the next argument as its value, even one that starts with "--". An option
// given last, with no value after it, fails.
bool apply_arguments(int argc, char** argv, std::string* config_path, StationConfig* c, std::string* why) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            *why = a + ": needs a value";
            return false;
        }
        const std::string v = argv[++i];
        if (a == "--config")
            *config_path = v;
        else if (a == "--listen")
            c->listen = v;
        else if (a == "--state-dir")
            c->state_dir = v;
        else if (a == "--token-file")
            c->token_file = v;
        else if (a == "--log-format") {
            if (!log_format_from_name(v, &c->log_format)) {
                *why = std::string("--log-format: ") + kLogFormats;
                return false;
            }
        } else if (int64_t* days = retention_option(a, &c->retention)) {
            if (!whole_number(v, days)) {
                *why = a + ": a whole number of days";
                return false;
            }
        } else if (a == "--store")
            c->store = v;
        else if (a == "--station")
            c->station = v;
        else if (a == "--port") {
            char* end = nullptr;
            const long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || p < 0 || p > kMaxPort) {
                *why = "--port: 0 to " + std::to_string(kMaxPort);
                return false;
            }
            c->port = static_cast<int>(p);
        } else {
            *why = "unknown option " + a;
            return false;
        }
    }
    return true;
}

// Compares the literal text only; no name is resolved.
bool is_loopback(const std::string& a) { return a == "127.0.0.1" || a == "::1" || a == "localhost"; }

bool read_secret(const std::string& path, const std::string& what, size_t min_length, std::string* secret,
                 std::string* why) {
    // stat follows symlinks; the target must be a regular file.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = what + " file " + path + ": not a readable file";
        return false;
    }
    // Any group or other permission bit fails, and the message shows the mode, e.g. 0640.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = what + " file " + path + " is open to others (mode " + mode + "); make it 0600";
        return false;
    }
    std::ifstream in(path);
    // Only the first line counts. Trailing whitespace, including a \r, is trimmed, and leading
    // whitespace is kept. An empty file gives an empty secret, which fails the length check unless
    // min_length is 0.
    std::getline(in, *secret);
    while (!secret->empty() && std::isspace(static_cast<unsigned char>(secret->back()))) secret->pop_back();
    if (secret->size() < min_length) {
        *why = what + " file " + path + ": the " + what + " must have at least " + std::to_string(min_length) +
               " character" + (min_length == 1 ? "" : "s");
        return false;
    }
    return true;
}

bool read_token(const std::string& path, std::string* token, std::string* why) {
    return read_secret(path, "token", kMinTokenLength, token, why);
}

// True with an empty token means the listener runs without one; this happens only for a loopback
// address with no token_file.
bool token_for(const StationConfig& c, std::string* token, std::string* why) {
    token->clear();
    if (c.token_file.empty()) {
        if (is_loopback(c.listen)) return true;
        *why = "listening on " + c.listen + " needs a bearer token: give token_file (or --token-file)";
        return false;
    }
    return read_token(c.token_file, token, why);
}

}  // namespace vornstation
