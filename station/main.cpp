// vornstation: runs card jobs from its store on the configured units and serves the
// API, the event stream and the operator page. Stops on SIGTERM or SIGINT once the
// cards under way are done; after a crash, a job left running is finished from its card
// at the next start.
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "buildinfo.h"

#include "core/system_notify.h"
#include "station/fleet/fleet_admin.h"
#include "station/fleet/fleet_view.h"
#include "station/fleet_command.h"
#include "station/http/http_api.h"
#include "station/http/monitor_routes.h"
#include "station/http/station_health.h"
#include "station/job/job_json.h"
#include "station/job_log.h"
#include "station/pool/unit_client_issuer.h"
#include "station/station_config.h"
#include "station/station_watchdog.h"
#include "station/store/retention.h"
#include "station/store/sqlite_job_store.h"
#include "station/store_open.h"

namespace {

const char kUsage[] =
    "usage: vornstation --config FILE [--listen ADDR] [--port N] [--state-dir DIR] [--token-file FILE]\n"
    "                   [--log-format logfmt|json] [--store CONNINFO] [--station NAME]\n"
    "                   [--keep-jobs-days N] [--keep-images-days N]\n";
// The defaults are filled in from the config's constants.
const char kOptions[] =
    "  --config FILE      the station's settings: units, listen address, state folder, token file\n"
    "  --listen ADDR      address to listen on (default %s; any other needs a token)\n"
    "  --port N           TCP port (default %d; 0 picks a free one)\n"
    "  --state-dir DIR    folder of the job store (default %s)\n"
    "  --token-file FILE  bearer token every /api/ request must carry (mode 0600 or stricter)\n"
    "  --log-format F     job events and operator actions on stderr as logfmt (default) or json\n"
    "  --store CONNINFO   the fleet's shared database (postgresql://... or key=value words)\n"
    "                     instead of the state folder's own file; no password in it: the\n"
    "                     config's store_password_file holds that\n"
    "  --station NAME     this station's name in the fleet (default: the host name)\n"
    "  --keep-jobs-days N    days an ended job is kept, then removed (default %d)\n"
    "  --keep-images-days N  days an ended job's card image and picture are kept; its record\n"
    "                        stays (default %d, at most the jobs' days)\n"
    "  --fleet COMMAND    an operator's command on the fleet's database instead of a run:\n"
    "                     schema, stations, drain, undrain, move (--fleet help lists them)\n"
    "  --help             this text\n"
    "  --version          show the version\n"
    "Options given here override the config file. Prints the page's address once it\n"
    "listens; stops on SIGTERM or SIGINT once the cards under way are done.\n";

// The HTTP server keeps a pool of threads, most of them waiting on event streams. With
// an arena per thread, each keeps the peak of the largest reply it built (a long job
// list), and the station's memory grows with the number of cores and readers; two
// arenas are plenty for its request rate.
constexpr int kMallocArenas = 2;
// A reply of a long job list is a megabyte or more. Left to glibc, the first such buffer
// freed raises the mmap threshold above it, later ones come from the arenas, and a scan
// of a large store page by page leaves them fragmented: memory then grows with the
// store. Fixed here, every buffer this large is mapped and given back when freed.
constexpr int kMmapThresholdBytes = 256 * 1024;

// The watchdog's proof that the HTTP server still serves: its own /healthz, answered
// well within the half period between pings.
constexpr time_t kSelfCheckTimeoutS = 2;

bool server_answers(const std::string& listen, int port) {
    std::string host = listen;
    if (host == "0.0.0.0")
        host = "127.0.0.1";
    else if (host == "::")
        host = "::1";
    httplib::Client c(host, port);
    c.set_connection_timeout(kSelfCheckTimeoutS, 0);
    c.set_read_timeout(kSelfCheckTimeoutS, 0);
    const auto r = c.Get(vornstation::kHealthzPath);
    return r && r->status == 200;
}

void report_sweep(const vornstation::SweepTally& t) {
    if (!t.ok)
        std::fprintf(stderr,
                     "vornstation: retention: the job store failed during the sweep; the rest waits for the next\n");
    else if (t.removed != 0 || t.dropped != 0)
        std::fprintf(stderr, "vornstation: retention: %lld ended job(s) removed, the images of %lld dropped\n",
                     static_cast<long long>(t.removed), static_cast<long long>(t.dropped));
}

int refuse(const std::string& why) {
    std::fprintf(stderr, "vornstation: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vornstation;
    mallopt(M_ARENA_MAX, kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    StationConfig cfg;
    std::string config_path, why, token;
    if (argc >= 2 && std::strcmp(argv[1], "--fleet") == 0) {
        if (argc >= 3 && std::strcmp(argv[2], "help") == 0) {
            std::fputs(kFleetUsage, stdout);
            return 0;
        }
        return fleet_main(argc, argv);
    }
    // Asked for alone, before any check of the other arguments.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            std::printf(kOptions, kDefaultListen, kDefaultPort, kDefaultStateDir, kDefaultKeepJobsDays,
                        kDefaultKeepImagesDays);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vornstation %s\n", VORN_VERSION);
            return 0;
        }
    }
    if (!apply_arguments(argc, argv, &config_path, &cfg, &why)) return refuse(why + "\n" + kUsage);
    if (config_path.empty()) return refuse(std::string("no --config given\n") + kUsage);
    // The file first, then the command line over it.
    if (!load_config(config_path, &cfg, &why) || !apply_arguments(argc, argv, &config_path, &cfg, &why))
        return refuse(why);
    if (!check_retention(cfg.retention, &why) || !token_for(cfg, &token, &why)) return refuse(why);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread made from here on
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<JobStore> store_owner = open_store(cfg, &why);
    if (!store_owner) return refuse(why);
    JobStore& store = *store_owner;
    std::unique_ptr<FleetLink> fleet;
    if (is_database_store(cfg.store) && !(fleet = open_fleet_link(cfg, &why))) return refuse(why);
    EventHub events;
    StationMetrics metrics;
    events.listen(log_notes_to(stderr, cfg.log_format));
    events.listen(metrics.listener());
    UnitPool pool(store, events, cfg.units, make_client_issuer);
    httplib::Server server;
    ApiOptions options;
    options.token = token;
    options.on_request = [&metrics] { metrics.request_started(); };
    if (fleet) show_fleet(*fleet, pool, events, &options);
    HttpApi api(store, pool, events, options);
    api.install(server);
    install_monitor_routes(server, store, pool, events, metrics);
    int port = cfg.port;
    if (port == 0)
        port = server.bind_to_any_port(cfg.listen);
    else if (!server.bind_to_port(cfg.listen, port))
        port = -1;
    if (port <= 0) return refuse("cannot listen on " + cfg.listen + ":" + std::to_string(cfg.port));

    pool.start();
    RetentionTimer retention(
        store, cfg.retention, [] { return now_ms(); }, report_sweep);
    retention.start();
    vorn::SystemNotifier notify;
    StationWatchdog watchdog(notify, [&](std::string* status) {
        *status = readiness(store, pool).summary;
        return server_answers(cfg.listen, port);
    });
    if (fleet) start_fleet(*fleet, store, events, pool);
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        watchdog.stop();
        events.close_all();
        server.stop();
    });
    const bool v6 = cfg.listen.find(':') != std::string::npos;
    std::fprintf(stderr, "vornstation: %zu unit(s), state in %s, page at http://%s%s%s:%d/\n", cfg.units.size(),
                 cfg.state_dir.c_str(), v6 ? "[" : "", cfg.listen.c_str(), v6 ? "]" : "", port);
    watchdog.start();  // bound: connections wait in the queue until the server accepts them
    server.listen_after_bind();
    kill(getpid(), SIGTERM);  // lets the waiter go however the server ended
    if (fleet) fleet->stop();
    retention.stop();
    pool.stop();
    waiter.join();
    std::fprintf(stderr, "vornstation: stopped\n");
    return 0;
}
