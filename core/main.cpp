// vorndaemon: entry point and service loop. Started with no arguments it uses the
// fixed device, segment key and pid file; options exist for modern hosts and tests.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildinfo.h"
#include "contract/number_text.h"
#include "core/daemon.h"
#include "core/idle_polls.h"
#include "core/instance_lock.h"
#include "core/service_step.h"
#include "core/system_notify.h"
#include "core/timestamp.h"

namespace {

constexpr useconds_t kPollUs = 333;
constexpr int kBringupFailuresBeforeReport = 10;
constexpr useconds_t kBringupRetryUs = 500000;
constexpr unsigned kBringupPauseS = 10;
constexpr mode_t kPidFileMode = 0666;  // the umask decides, as for any file the daemon creates
constexpr int kRefusedStatus = 1;      // another daemon serves this block or this device
constexpr char kStatusBringingUp[] = "bringing the unit up";
constexpr char kStatusServing[] = "serving: unit up";

void usage(FILE* out) {
    std::fputs(
        "usage: vorndaemon [options]\n"
        "Drives the card printer unit on a serial line and serves client requests\n"
        "from the shared-memory command block. Runs in the foreground; logs to stderr.\n"
        "\n"
        "  --device PATH    serial device of the unit (default /dev/tts/1)\n"
        "  --shm-key N      key of the command block segment (default 1330)\n"
        "  --pid-file PATH  pid file; the daemon refuses to start while it exists\n"
        "                   (default /tmp/vornd.pid)\n"
        "  --trace          write every frame sent and received in hex to stderr\n"
        "  --log-status-changes\n"
        "                   write the idle status query's line only when the status\n"
        "                   changed (the first one always)\n"
        "  --help           show this text\n"
        "  --version        show the version and build\n",
        out);
}

// Returns -1 to go on, otherwise the exit status.
int parse_args(int argc, char** argv, vorn::Settings& s) {
    static const option opts[] = {{"device", required_argument, nullptr, 'd'},
                                  {"shm-key", required_argument, nullptr, 'k'},
                                  {"pid-file", required_argument, nullptr, 'p'},
                                  {"trace", no_argument, nullptr, 't'},
                                  {"log-status-changes", no_argument, nullptr, 'l'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, 'V'},
                                  {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 'd': s.device = optarg; break;
        case 'k':
            if (!vorn::parse_shm_key(optarg, &s.shmkey)) {
                std::fprintf(stderr, "vorndaemon: bad --shm-key '%s'\n", optarg);
                return 2;
            }
            break;
        case 'p': s.pidfile = optarg; break;
        case 't': s.trace = true; break;
        case 'l': s.log_status_changes = true; break;
        case 'h': usage(stdout); return 0;
        case 'V': std::printf("vorndaemon %s (build %s Rev.%s)\n", VORN_VERSION, szBuildDate, szSVNRevision); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "vorndaemon: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }
    return -1;
}

// Only a new file of our own: in a shared directory such as /tmp a name planted
// between the check at start-up and this write (a link to some other file) is left
// alone rather than followed. A failure is ignored, as any failure to write it.
void write_pidfile(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPidFileMode);
    if (fd < 0) return;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return;
    }
    std::fprintf(f, "%d", static_cast<int>(getpid()));
    std::fclose(f);
}

// False, with the reason on stderr, when another live daemon serves this key: its block
// must not be touched.
bool own_the_key(int key) {
    const vorn::InstanceLock lock = vorn::take_instance_lock(key);
    switch (lock.outcome) {
    case vorn::InstanceLock::Taken: return true;
    case vorn::InstanceLock::Held:
        std::fprintf(stderr, "vorndaemon: another daemon (pid %d) serves the command block of key %d; not starting\n",
                     static_cast<int>(lock.holder), key);
        return false;
    case vorn::InstanceLock::Failed: break;
    }
    std::fprintf(stderr, "vorndaemon: cannot check for another daemon on key %d: %s; not starting\n", key,
                 std::strerror(lock.error));
    return false;
}

}  // namespace

// Under systemd (Type=notify) the loop reports its state and pings the watchdog on
// every pass, bring-up attempts included, so that only a loop that hangs is restarted.
static void service_loop(ICCDAEMON& d, vorn::SystemNotifier& notify) {
    int failures = 0;
    vorn::ServiceStep step(d);
    for (;;) {
        d.setaliveflag(false);
        notify.status(kStatusBringingUp);
        while (!d.hotstart()) {
            notify.tick();
            if (++failures > kBringupFailuresBeforeReport) {
                std::fputs("failed to initialize IC R/W UNIT\n", stderr);
                sleep(kBringupPauseS);
                failures = 0;
            } else {
                usleep(kBringupRetryUs);
            }
        }
        d.setaliveflag(true);
        notify.status(kStatusServing);
        while (d.isalive()) {
            vorn::IdlePolls idle;
            for (;;) {
                notify.tick();
                if (d.isupdated()) {
                    // A refused request is looked at again after one poll period rather
                    // than at once, so it costs no CPU; like any request it restarts
                    // the idle count, and the status queries wait until it is gone.
                    step.serve();
                    if (step.refused()) usleep(kPollUs);
                    break;
                }
                usleep(kPollUs);
                if (idle.poll() && d.keepalive() < 0) break;
            }
        }
        std::fputs("reboot unit.\n", stderr);
    }
}

int main(int argc, char** argv) {
    vorn::Settings settings;
    const int rc = parse_args(argc, argv, settings);
    if (rc >= 0) return rc;

    FILE* existing = std::fopen(settings.pidfile.c_str(), "r");
    if (existing != nullptr) {
        std::fputs("process exist.\n", stderr);
        std::fclose(existing);
        return 0;
    }
    if (!own_the_key(settings.shmkey)) return kRefusedStatus;
    // The daemon lives as long as the process and is never destroyed: its destructor would
    // remove the block. Held from static storage, so a refused start does not count as a leak.
    static ICCDAEMON* daemon = nullptr;
    daemon = new ICCDAEMON(settings);
    // The device is locked when it is opened; a lock held elsewhere leaves it closed.
    // This block is ours (the key is), so clearing it above harmed no live daemon.
    if (daemon->link().openerror() == EBUSY) {
        std::fprintf(stderr, "vorndaemon: serial device %s is held by another process; not starting\n",
                     settings.device.c_str());
        return kRefusedStatus;
    }
    write_pidfile(settings.pidfile.c_str());
    std::fprintf(stderr, "vorndaemon (build %s Rev.%s) -Offline-\n", szBuildDate, szSVNRevision);
    // Clients may put requests into the block from here on; the unit's state is in STATUS.
    static vorn::SystemNotifier notify;
    notify.ready(kStatusBringingUp);
    // The loop pings between commands; the link's waits keep pinging during a long one,
    // so only a daemon that stops waiting and stops serving is restarted.
    if (notify.watchdog_usec() != 0) icprCore::wait_hook = [] { notify.tick(); };
    service_loop(*daemon, notify);
    return 0;
}
