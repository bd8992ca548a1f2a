// vornsim: the simulated unit as a program. It prints the device path to open, and
// takes line commands on a UNIX socket (see --help).
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "contract/number_text.h"
#include "sim/control.h"
#include "sim/deck.h"
#include "sim/deck_control.h"
#include "sim/reader.h"
#include "sim/unit.h"

namespace {

// Written only by on_signal and read by serve's loop; volatile sig_atomic_t is the type a handler
// may set and the program may read.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The poll timeout: a signal landing between the g_stop check and poll is noticed within this many
// milliseconds.
constexpr int kLoopMs = 200;
// Upper bound for --cards. It also keeps the static_cast<int> of the count in range.
constexpr unsigned long long kMaxHopperCards = 100000;
constexpr size_t kMaxLine = 512;  // longer control lines are refused, not buffered
constexpr int kUsageStatus = 2;

const char kUsage[] =
    "usage: vornsim [--link PATH] [--deck DIR] [--out DIR] [--control PATH] [--pace] [--cards N]\n"
    "               [--serial-base N]\n"
    "  --link PATH     make a symbolic link PATH to the unit's device\n"
    "  --deck DIR      folder of card files (one 2048-byte file per card)\n"
    "  --out DIR       write every printed picture into DIR\n"
    "  --control PATH  take line commands on a UNIX socket at PATH\n"
    "  --pace          move bytes at the 38400 baud line rate\n"
    "  --cards N       blank cards in the hopper (default 10)\n"
    "  --serial-base N serial of the first new card, 1 to 0xffffffff (default: a range\n"
    "                  of 65536 of this process's own, from its process id)\n"
    "  --help          this text\n"
    "  --version       show the version\n"
    "Prints \"device: /dev/pts/N\" once the unit runs; stops on SIGTERM or SIGINT.\n";

struct Options {
    vornsim::UnitOptions unit;
    std::string link, control;
    // Each process gets its own default range from its pid; --serial-base overrides it.
    uint32_t serial_base = vornsim::serial_base_for_process(static_cast<uint32_t>(getpid()));
};

// Returns -1 to go on, otherwise the exit status. Options are read as vorndaemon reads
// its own (getopt_long), so the programs take the same forms (--cards=5 as --cards 5).
int parse_args(int argc, char** argv, Options* o) {
    // The short-option string is empty, so only these long forms are taken; each returns its val
    // character to the switch.
    static const option opts[] = {{"link", required_argument, nullptr, 'l'},
                                  {"deck", required_argument, nullptr, 'd'},
                                  {"out", required_argument, nullptr, 'o'},
                                  {"control", required_argument, nullptr, 'c'},
                                  {"pace", no_argument, nullptr, 'p'},
                                  {"cards", required_argument, nullptr, 'n'},
                                  {"serial-base", required_argument, nullptr, 's'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, 'V'},
                                  {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 'l': o->link = optarg; break;
        case 'd': o->unit.deck_dir = optarg; break;
        case 'o': o->unit.out_dir = optarg; break;
        case 'c': o->control = optarg; break;
        case 'p': o->unit.pace_line = true; break;
        case 'n': {
            unsigned long long n = 0;
            if (!vorn::parse_unsigned(optarg, kMaxHopperCards, &n)) {
                std::fprintf(stderr, "vornsim: bad card count '%s'\n", optarg);
                return kUsageStatus;
            }
            o->unit.hopper_cards = static_cast<int>(n);
            break;
        }
        case 's': {
            unsigned long long v = 0;
            // Zero is refused here, so the base runs from 1 to UINT32_MAX, as the message says.
            if (!vorn::parse_unsigned(optarg, UINT32_MAX, &v) || v == 0) {
                std::fprintf(stderr, "vornsim: bad serial base '%s' (1 to 0xffffffff)\n", optarg);
                return kUsageStatus;
            }
            o->serial_base = static_cast<uint32_t>(v);
            break;
        }
        case 'h':
            std::printf("%s\ncontrol socket, one command a line, one answer a line:\n  %s\n", kUsage,
                        vornsim::control_help());
            return 0;
        case 'V': std::printf("vornsim %s\n", VORN_VERSION); return 0;
        // Reached on '?', for an unknown option or a missing argument; getopt_long has already
        // printed which.
        default: std::fputs(kUsage, stderr); return kUsageStatus;  // getopt_long named the option
        }
    }
    // Words that are not options are left from optind on; the first of them is reported.
    if (optind < argc) {
        std::fprintf(stderr, "vornsim: unexpected argument '%s'\n%s", argv[optind], kUsage);
        return kUsageStatus;
    }
    // -1 because 0 is itself an exit status, the one for --help and --version.
    return -1;
}

// An empty name means the option was not given. An existing path passes only if it is a directory;
// a missing one is made with mode 0755, one level only, since mkdir makes no parents.
bool ensure_dir(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    return mkdir(dir.c_str(), 0755) == 0;
}

// Replaces an old symbolic link at path, never a regular file.
bool make_link(const std::string& target, const std::string& path) {
    // lstat looks at the link itself, even a dangling one. A missing path is simply created;
    // anything there that is not a link is left alone and fails.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return false;
        unlink(path.c_str());
    }
    return symlink(target.c_str(), path.c_str()) == 0;
}

int listen_socket(const std::string& path) {
    sockaddr_un addr{};
    // The path and its terminating NUL must fit in sun_path; on Linux, where sun_path is 108
    // bytes, that allows 107 characters.
    if (path.size() >= sizeof addr.sun_path) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // Removes a socket file left from an earlier run; otherwise bind fails because the name is in
    // use.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `pending` holds the bytes read but not yet ended by a newline.
struct Client {
    int fd;
    std::string pending;
};

// A failed write is ignored. Because main ignores SIGPIPE, writing to a client that has gone
// returns an error instead of ending the process.
void reply(int fd, const std::string& text) {
    const std::string line = text + "\n";
    (void)!write(fd, line.data(), line.size());
}

// Runs the complete lines a client sent; false once the client is gone.
bool serve_client(vornsim::Unit& unit, vornsim::Deck& deck, Client& c) {
    char buf[256];
    // One read per wake-up. 0 is end of file and negative is an error; both drop the client.
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n <= 0) return false;
    c.pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may carry several lines; each is run in turn, and an unfinished tail stays in
    // pending for the next read.
    while ((nl = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, nl);
        c.pending.erase(0, nl + 1);
        // Strips the CR so that CRLF-terminated lines match the commands too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string answer;
        // Deck commands are tried first; a line run_deck_line does not take goes to
        // run_control_line.
        if (line == "help")
            answer = std::string(vornsim::control_help()) + " | " + vornsim::deck_control_help();
        else if (!vornsim::run_deck_line(deck, line, &answer))
            answer = vornsim::run_control_line(unit, line);
        reply(c.fd, answer);
    }
    // Checked only after the complete lines are taken, so only an unterminated remainder over
    // kMaxLine is dropped. For example, 600 bytes with no newline get the error reply and are
    // discarded.
    if (c.pending.size() > kMaxLine) {
        reply(c.fd, "error: line too long");
        c.pending.clear();
    }
    return true;
}

// With listen_fd at -1 there is no control socket, and the loop just sleeps kLoopMs at a time
// until a stop signal.
void serve(vornsim::Unit& unit, vornsim::Deck& deck, int listen_fd) {
    std::vector<Client> clients;
    while (!g_stop) {
        // Rebuilt on each pass because clients come and go. fds[0] is the listener when there is
        // one, then the clients in their vector order.
        std::vector<pollfd> fds;
        if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        // On a timeout, or on EINTR when a signal interrupts the wait, control goes back to the
        // g_stop check.
        if (poll(fds.data(), fds.size(), kLoopMs) <= 0) continue;
        size_t i = 0;
        if (listen_fd >= 0) {
            if (fds[0].revents & POLLIN) {
                int fd = accept(listen_fd, nullptr, nullptr);
                if (fd >= 0) clients.push_back({fd, std::string()});
            }
            i = 1;
        }
        // i walks fds and k walks clients. After an erase, k stays put because the next client
        // shifts into slot k. With clients A, B, C and B gone, i=2 erases B at k=1, then i=3
        // serves C at k=1. A client accepted on this pass lies beyond fds and waits for the next
        // one.
        for (size_t k = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                ++k;
                continue;
            }
            if (serve_client(unit, deck, clients[k])) {
                ++k;
            } else {
                close(clients[k].fd);
                clients.erase(clients.begin() + static_cast<long>(k));
            }
        }
    }
    for (const Client& c : clients) close(c.fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int rc = parse_args(argc, argv, &o);
    if (rc >= 0) return rc;
    if (!ensure_dir(o.unit.out_dir)) {
        std::fprintf(stderr, "vornsim: cannot use output folder '%s'\n", o.unit.out_dir.c_str());
        return 1;
    }
    // sa_flags is 0, so interrupted calls are not restarted, and poll returns at once on SIGTERM
    // or SIGINT.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The deck and its reader outlive the unit that calls into them. Without --deck
    // the cards live in memory only.
    vornsim::Deck deck(o.unit.deck_dir, o.serial_base);
    vornsim::Reader reader;
    if (!o.unit.deck_dir.empty()) {
        if (!ensure_dir(o.unit.deck_dir)) {
            std::fprintf(stderr, "vornsim: cannot use deck folder '%s'\n", o.unit.deck_dir.c_str());
            return 1;
        }
        // Load errors are printed but do not stop the program.
        deck.load();
        for (const std::string& e : deck.errors()) std::fprintf(stderr, "vornsim: deck: %s\n", e.c_str());
    }
    vornsim::Unit unit(o.unit);
    deck.follow_printer(unit, reader);
    // Counted once the card at the antenna is in the deck: an empty deck gets a new one.
    if (!o.unit.deck_dir.empty()) {
        const size_t cards = deck.serials().size();
        std::fprintf(stderr, "vornsim: %zu card%s in the deck, %d blank cards in the hopper\n", cards,
                     cards == 1 ? "" : "s", o.unit.hopper_cards);
    }
    // Printed in hex, with eight digits.
    std::fprintf(stderr, "vornsim: new cards from serial %08x\n", o.serial_base);
    if (!unit.start()) {
        std::fprintf(stderr, "vornsim: %s\n", unit.error().c_str());
        return 1;
    }
    // The link is made only after start, since the device path exists only then.
    if (!o.link.empty() && !make_link(unit.device(), o.link)) {
        std::fprintf(stderr, "vornsim: cannot make link '%s'\n", o.link.c_str());
        return 1;
    }
    int listen_fd = -1;
    if (!o.control.empty() && (listen_fd = listen_socket(o.control)) < 0) {
        std::fprintf(stderr, "vornsim: cannot listen on '%s': %s\n", o.control.c_str(), std::strerror(errno));
        // Removes the link just made, so a failed start leaves nothing behind.
        if (!o.link.empty()) unlink(o.link.c_str());
        return 1;
    }
    // Printed only once the unit, link and socket are all up. The flush matters because stdout to
    // a pipe is fully buffered, and whoever reads this line would otherwise wait.
    std::printf("device: %s\n", unit.device().c_str());
    std::fflush(stdout);

    serve(unit, deck, listen_fd);

    // Runs in reverse order of setup: the unit stops first, then the socket's file and the link
    // are removed.
    unit.stop();
    if (listen_fd >= 0) {
        close(listen_fd);
        unlink(o.control.c_str());
    }
    if (!o.link.empty()) unlink(o.link.c_str());
    return 0;
}
