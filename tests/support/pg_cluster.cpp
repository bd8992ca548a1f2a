/*
 * Brings up a private PostgreSQL cluster for the tests: it finds the server's programs, makes a
 * temporary folder owned by the user the server will run as, starts a guard process, runs initdb
 * and starts the server on a free loopback port with its socket in that folder. Every server
 * program goes through run(), which drops to the owner under root and bounds the wait. The guard
 * reads a pipe whose write end this object keeps; closing it makes the guard stop the server and
 * delete the folder. shared_pg_cluster starts one cluster per process.
 */
#include "tests/support/pg_cluster.h"

#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace vorntest {

namespace {

// The superuser initdb creates; conninfo and createdb connect as it.
constexpr char kSuperuser[] = "vorn";
// The server runs as this user when the tests run as root; VORN_PG_USER names another.
constexpr char kDefaultOwner[] = "nobody";
constexpr int kCommandWaitMs = 120000;  // initdb on a loaded machine
// How long the destructor waits for the guard to stop the server and remove the folder.
constexpr int kGuardWaitMs = 30000;
constexpr int kPgCtlWaitSeconds = 60;

// The newest installed server's programs, or VORN_PG_BIN.
std::string find_bin_dir() {
    // VORN_PG_BIN is taken as given; if it holds no initdb, start() reports that no server is
    // installed.
    if (const char* env = std::getenv("VORN_PG_BIN")) return env;
    glob_t g{};
    std::string best;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
        std::vector<std::string> found(g.gl_pathv, g.gl_pathv + g.gl_pathc);
        // Versions are whole numbers; the longest then the greatest is the newest.
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            // /usr/lib/postgresql/9/bin/initdb is shorter than .../16/bin/initdb, so it sorts
            // first and back() picks 16, where plain string order would pick 9.
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        best = found.back().substr(0, found.back().size() - std::string("/initdb").size());
    }
    globfree(&g);
    return best;
}

// Port 0 lets the kernel choose a free loopback port, read back with getsockname; closing releases
// it for the server, and 0 means none was found.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The pointers borrow from v, which must outlive the result; the final null ends the list for
// execv.
std::vector<char*> c_argv(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

PgCluster::~PgCluster() {
    // Nothing to stop when start() failed before the guard existed.
    if (guard_fd_ < 0) return;
    close(guard_fd_);  // the guard stops the server and removes the folder
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardWaitMs);
    // Bounded, so a stuck pg_ctl cannot hang the end of the test process; a guard that exits in
    // time is reaped here.
    while (waitpid(guard_pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

const std::string& PgCluster::superuser() const {
    static const std::string name = kSuperuser;
    return name;
}

std::string PgCluster::conninfo(const std::string& dbname) const {
    return "host=" + sock_ + " port=" + std::to_string(port_) + " user=" + kSuperuser + " dbname=" + dbname;
}

// Runs one of the server's programs as the cluster's owner and waits for it (bounded);
// its output becomes the reason when it fails.
bool PgCluster::run(const std::string& what, const std::vector<std::string>& args, std::string* why) {
    std::vector<std::string> argv;
    // As root, setpriv switches to the owner's uid and gid and clears supplementary groups, since
    // initdb and the server refuse to run as root.
    if (geteuid() == 0) {
        const passwd* pw = getpwnam(owner_.c_str());
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(owner_uid_),
                "--regid=" + std::to_string(pw ? pw->pw_gid : owner_uid_), "--clear-groups", "--"};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = dir_ + "/" + what + ".out";
    // dup2 in the child clears close-on-exec on descriptors 0, 1 and 2, so the program keeps its
    // input and output while the originals close at exec.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto cargv = c_argv(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(out);
    close(in);
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandWaitMs);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Timed out: kill and reap the program so no zombie stays, and report the timeout.
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        *why = what + " did not finish in time";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *why = what + " failed: " + slurp(out_path) + slurp(log_);
    return false;
}

bool PgCluster::start(std::string* why) {
    bin_ = find_bin_dir();
    if (bin_.empty() || access((bin_ + "/initdb").c_str(), X_OK) != 0) {
        *why = "no database server installed (initdb not found; scripts/install-deps installs it)";
        return false;
    }
    const char* env_owner = std::getenv("VORN_PG_USER");
    // Without root, owner_ stays empty and the server runs as the current user, whose record
    // getpwuid gives.
    owner_ = geteuid() == 0 ? (env_owner ? env_owner : kDefaultOwner) : "";
    const passwd* pw = geteuid() == 0 ? getpwnam(owner_.c_str()) : getpwuid(geteuid());
    if (!pw) {
        *why = "no user " + owner_ + " to run the database server as";
        return false;
    }
    owner_uid_ = pw->pw_uid;
    const gid_t owner_gid = pw->pw_gid;
    std::string tmpl = "/tmp/vorn-pg-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        *why = "cannot make a temporary folder";
        return false;
    }
    dir_ = tmpl;
    data_ = dir_ + "/data";
    sock_ = dir_ + "/sock";
    log_ = dir_ + "/server.log";
    mkdir(sock_.c_str(), 0700);
    // The owner must own both folders so initdb and the server can create the data, the log and
    // the socket in them.
    if (chown(dir_.c_str(), owner_uid_, owner_gid) != 0 || chown(sock_.c_str(), owner_uid_, owner_gid) != 0) {
        *why = "cannot give " + dir_ + " to " + owner_;
        return false;
    }

    // The guard: a shell that waits for its stdin to close (this object going, or this
    // process dying however it dies), then stops the server and removes the folder. It
    // has a session of its own so that a signal to the test's group does not take it.
    int fds[2];
    // O_CLOEXEC keeps both ends out of every program run() or the guard execs, so only guard_fd_
    // holds the write end and its close alone brings end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = "cannot make the guard's pipe";
        return false;
    }
    // read _ blocks until stdin reaches end of file; then "$@", the stop command placed after $0,
    // runs and $0, the folder, is removed.
    std::vector<std::string> guard = {"/bin/sh", "-c", "read _; \"$@\" >/dev/null 2>&1; rm -rf -- \"$0\"", dir_};
    if (geteuid() == 0)
        guard.insert(guard.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(owner_uid_),
                                   "--regid=" + std::to_string(owner_gid), "--clear-groups", "--"});
    guard.insert(guard.end(), {bin_ + "/pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"});
    auto gargv = c_argv(guard);
    guard_pid_ = fork();
    if (guard_pid_ == 0) {
        setsid();
        dup2(fds[0], 0);
        execv(gargv[0], gargv.data());
        _exit(127);
    }
    close(fds[0]);
    guard_fd_ = fds[1];

    port_ = free_port();
    // Local socket connections are trusted, so conninfo needs no password; TCP connections require
    // scram-sha-256.
    if (!run("initdb",
             {bin_ + "/initdb", "-D", data_, "-U", kSuperuser, "--auth-local=trust", "--auth-host=scram-sha-256", "-E",
              "UTF8", "--locale=C", "--no-sync"},
             why))
        return false;
    return start_server(why);
}

bool PgCluster::start_server(std::string* why) {
    // Durability is the host's concern, not the tests': no syncs, so a test that restarts
    // the server takes seconds.
    const std::string opts = "-p " + std::to_string(port_) + " -k " + sock_ +
                             " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off"
                             " -c synchronous_commit=off -c max_connections=200";
    return run(
        "pg_ctl",
        {bin_ + "/pg_ctl", "-D", data_, "-l", log_, "-w", "-t", std::to_string(kPgCtlWaitSeconds), "-o", opts, "start"},
        why);
}

bool PgCluster::stop_server(std::string* why) {
    // Fast mode disconnects clients and shuts down cleanly, unlike the guard's immediate stop.
    return run("pg_ctl",
               {bin_ + "/pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", std::to_string(kPgCtlWaitSeconds), "stop"},
               why);
}

bool PgCluster::create_database(const std::string& name, std::string* why) {
    return run("createdb", {bin_ + "/createdb", "-h", sock_, "-p", std::to_string(port_), "-U", kSuperuser, name}, why);
}

PgCluster* shared_pg_cluster(std::string* why) {
    static std::once_flag once;
    static std::unique_ptr<PgCluster> cluster;
    static std::string failure;
    // A failed start is recorded once and returned to every later caller without a retry; a
    // started cluster lives until static destruction, when its destructor closes the guard's pipe.
    std::call_once(once, [] {
        auto c = std::make_unique<PgCluster>();
        if (c->start(&failure)) cluster = std::move(c);
    });
    if (!cluster) *why = failure;
    return cluster.get();
}

}  // namespace vorntest
