/*
 * Runs a fleet admin command from the command line. It collects the words after argv[1] up to the
 * first option, reads the options after them as a station reads its own, opens the fleet database
 * and passes the words to run_fleet_command. Any failure is printed to stderr and exits with
 * status 2; success exits 0.
 */
#include "station/fleet_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "station/fleet/fleet_admin.h"
#include "station/station_config.h"
#include "station/store_open.h"

namespace vornstation {

int fleet_main(int argc, char** argv) {
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "vornstation --fleet: %s\n", why.c_str());
        return 2;
    };
    std::vector<std::string> words;
    int i = 2;
    // Words stop at the first argument that starts with "--". For example, [prog, --fleet, a, b,
    // --store, s] gives the words {a, b} and leaves i at 4.
    for (; i < argc && std::string(argv[i]).rfind("--", 0) != 0; ++i) words.push_back(argv[i]);
    // The options after the words, read as a station reads them.
    std::vector<char*> rest = {argv[0]};
    rest.insert(rest.end(), argv + i, argv + argc);
    StationConfig cfg;
    std::string config_path, why, password;
    if (!apply_arguments(static_cast<int>(rest.size()), rest.data(), &config_path, &cfg, &why)) return fail(why);
    // The arguments are applied once to learn config_path, then again after the file is loaded, so
    // options given on the command line override the file's values.
    if (!config_path.empty() &&
        (!load_config(config_path, &cfg, &why) ||
         !apply_arguments(static_cast<int>(rest.size()), rest.data(), &config_path, &cfg, &why)))
        return fail(why);
    if (!is_database_store(cfg.store))
        return fail(std::string("no fleet database: give --store, or a config with store\n") + kFleetUsage);
    if (!check_store_string(cfg.store, &why)) return fail(why);
    if (!cfg.store_password_file.empty() && !read_secret(cfg.store_password_file, "store password", 1, &password, &why))
        return fail(why);
    PgConn db;
    if (!db.open(cfg.store, password, &why)) return fail(why);
    return run_fleet_command(db, words, stdout, &why) ? 0 : fail(why);
}

}  // namespace vornstation
