// The real vorndaemon binary against the simulated unit behind a 38400 baud line, as a
// client sees it through the command block:
//   - request pickup latency: the client adds 1 to seqno, then watches for the busy bit;
//   - CPU while idle;
//   - CPU while serving back-to-back header reads;
//   - resident memory (VmRSS, VmHWM).
// Beside the daemon runs a bare loop: a process that sleeps the same 333 us poll period,
// looks at a sequence counter of its own and answers with the busy bit. It is the floor
// for the idle CPU and the pickup latency in the same run, on the same machine, under
// the same load (only the ratio means anything on a shared or virtual machine); its
// pickup samples alternate with the daemon's.
// Usage: bench_daemon [--samples N] [--idle-seconds S] [--serve-seconds S]
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/proc_stats.h"
#include "bench/unit_rig.h"
#include "contract/vornshm.h"

namespace {

using namespace vornbench;

constexpr useconds_t kPollPeriodUs = 333;   // the service loop's sleep between looks
constexpr double kGoalLatencyPolls = 2;     // p99 pickup within 2 poll periods
constexpr double kGoalIdleRatio = 1.1;      // idle CPU within 1.1 times the bare loop
constexpr double kGoalMemoryKb = 4 * 1024;  // resident memory under 4 MB

constexpr uint8_t kCmdExit = CMD_EXIT;  // does nothing beyond the reader status refresh
constexpr uint8_t kCmdFeed = CMD_PRT_FEED;
constexpr uint8_t kCmdReadHeader = ATOM_READHEADER;

constexpr int kStartWaitMs = 15000;    // daemon up and the unit brought up
constexpr int kRequestWaitMs = 10000;  // one request of those used here
constexpr int kSettleMs = 1500;        // after the last request, before idle is measured
constexpr int kMaxGapUs = 2000;        // random pause before each pickup sample
constexpr long kWatchUs = 20;          // the client's look at the busy bit

struct Options {
    int samples = 400;
    int idle_s = 30;
    int serve_s = 10;
};

double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void nap_us(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (v <= 0) return false;
        if (a == "--samples")
            o->samples = v;
        else if (a == "--idle-seconds")
            o->idle_s = v;
        else if (a == "--serve-seconds")
            o->serve_s = v;
        else
            return false;
    }
    return argc % 2 == 1;
}

// The client's side of the request protocol, on the daemon's block or the bare loop's.
struct Requests {
    uint16_t* seqno = nullptr;
    uint8_t* ctrl = nullptr;
    VORNSHM* block = nullptr;  // null for the bare loop

    uint16_t seq() const { return __atomic_load_n(seqno, __ATOMIC_SEQ_CST); }
    bool busy() const { return (__atomic_load_n(ctrl, __ATOMIC_SEQ_CST) & VORN_CTRL_BUSY) != 0; }

    // Places the request and adds 1 to seqno; returns the seqno that marks it done.
    uint16_t submit(uint8_t cmd, uint32_t param) {
        if (block != nullptr) {
            block->cmd = cmd;
            block->param = param;
        }
        const uint16_t s = static_cast<uint16_t>(seq() + 1);
        __atomic_store_n(seqno, s, __ATOMIC_SEQ_CST);
        return static_cast<uint16_t>(s + 1);
    }

    bool wait_done(uint16_t done, int wait_ms) const {
        const double until = now_us() + wait_ms * 1000.0;
        while (now_us() < until) {
            if (seq() == done && !busy()) return true;
            nap_us(500);
        }
        return false;
    }

    // Microseconds from the request to the busy bit (or to the completion, for a
    // responder quicker than the client's look); negative when it never came.
    double pickup(uint8_t cmd) {
        const double t0 = now_us();
        const uint16_t done = submit(cmd, 0);
        for (;;) {
            const double t1 = now_us();
            if (busy() || seq() == done) return wait_done(done, kRequestWaitMs) ? t1 - t0 : -1;
            if (t1 - t0 > kRequestWaitMs * 1000.0) return -1;
            nap_us(kWatchUs);
        }
    }
};

bool attach_block(int key, Requests* r) {
    for (int waited = 0; waited < kStartWaitMs; waited += 10) {
        const int id = shmget(key, VORNSHM_SIZE, 0);
        void* p = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (p != reinterpret_cast<void*>(-1)) {
            r->block = static_cast<VORNSHM*>(p);
            r->seqno = reinterpret_cast<uint16_t*>(static_cast<char*>(p) + offsetof(VORNSHM, seqno));
            r->ctrl = &r->block->ctrl;
            return true;
        }
        nap_us(10000);
    }
    return false;
}

bool unit_alive(const VORNSHM* b) { return (__atomic_load_n(&b->statflag, __ATOMIC_SEQ_CST) & VORN_STAT_ALIVE) != 0; }

pid_t spawn_daemon(const std::string& device, int key, const std::string& dir) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int err = open((dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDWR);
    if (err >= 0) dup2(err, 2);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    const std::string keytext = std::to_string(key);
    const std::string pidfile = dir + "/vornd.pid";
    execl(VORN_DAEMON_BIN, VORN_DAEMON_BIN, "--device", device.c_str(), "--shm-key", keytext.c_str(), "--pid-file",
          pidfile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// The bare loop's counter and control byte, shared with it through an anonymous mapping.
struct BareBlock {
    uint16_t seqno;
    uint8_t ctrl;
};

pid_t spawn_bare_loop(BareBlock* b) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    uint16_t seen = __atomic_load_n(&b->seqno, __ATOMIC_SEQ_CST);
    for (;;) {
        if (__atomic_load_n(&b->seqno, __ATOMIC_SEQ_CST) != seen) {
            __atomic_fetch_or(&b->ctrl, static_cast<uint8_t>(VORN_CTRL_BUSY), __ATOMIC_SEQ_CST);
            seen = static_cast<uint16_t>(__atomic_load_n(&b->seqno, __ATOMIC_SEQ_CST) + 1);
            __atomic_store_n(&b->seqno, seen, __ATOMIC_SEQ_CST);
            __atomic_fetch_and(&b->ctrl, static_cast<uint8_t>(~VORN_CTRL_BUSY), __ATOMIC_SEQ_CST);
        }
        usleep(kPollPeriodUs);
    }
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// Pickup samples, the daemon's and the bare loop's in turn, each request placed at a
// random moment of the poll cycle.
bool pickup_latency(Requests& daemon, Requests& bare, int samples, std::vector<double>* d_out,
                    std::vector<double>* b_out) {
    std::mt19937 rng(1330);
    std::uniform_int_distribution<int> gap(0, kMaxGapUs);
    for (int i = 0; i < samples; ++i) {
        nap_us(gap(rng));
        const double d = daemon.pickup(kCmdExit);
        nap_us(gap(rng));
        const double b = bare.pickup(kCmdExit);
        if (d < 0 || b < 0) return false;
        d_out->push_back(d);
        b_out->push_back(b);
    }
    return true;
}

void print_latency(const char* who, const std::vector<double>& v) {
    std::printf("  %-10s median %6.0f us  p90 %6.0f us  p99 %6.0f us  max %6.0f us\n", who, percentile(v, 0.5),
                percentile(v, 0.9), percentile(v, 0.99), percentile(v, 1.0));
}

struct Cpu {
    double stat = 0, fine = 0;  // percent of one core: /proc/<pid>/stat, schedstat
};

// Header reads back to back for `seconds`; the daemon's CPU share meanwhile.
bool serving_cpu(Requests& blk, pid_t daemon, int seconds, Cpu* cpu, int* reads) {
    const CpuSample a = cpu_sample(daemon);
    const double until = now_us() + seconds * 1e6;
    *reads = 0;
    while (now_us() < until) {
        if (!blk.wait_done(blk.submit(kCmdReadHeader, 0), kRequestWaitMs)) return false;
        *reads += 1;
    }
    const CpuSample b = cpu_sample(daemon);
    cpu->stat = cpu_percent(a, b, false);
    cpu->fine = cpu_percent(a, b, true);
    return true;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Everything measured once the daemon is up; false (with a message) when it failed.
bool measure(const Options& opt, pid_t daemon, Requests& blk, Requests& bare, pid_t bare_pid) {
    print_load("before");
    if (!blk.wait_done(blk.submit(kCmdFeed, 0), kRequestWaitMs) || blk.block->ret != 0) {
        std::fprintf(stderr, "bench_daemon: feeding a card failed\n");
        return false;
    }
    std::vector<double> lat, bare_lat;
    if (!pickup_latency(blk, bare, opt.samples, &lat, &bare_lat)) {
        std::fprintf(stderr, "bench_daemon: a request was not picked up\n");
        return false;
    }
    const double p99 = percentile(lat, 0.99), goal_us = kGoalLatencyPolls * kPollPeriodUs;
    std::printf("pickup latency, seqno + 1 to busy bit (%zu requests each, client looks every %ld us)\n", lat.size(),
                kWatchUs);
    print_latency("vorndaemon", lat);
    print_latency("bare loop", bare_lat);
    std::printf("  goal: daemon p99 <= %.0f us (2 poll periods): %s\n", goal_us, verdict(p99 <= goal_us));
    std::fflush(stdout);

    nap_us(kSettleMs * 1000L);
    const CpuSample d0 = cpu_sample(daemon), b0 = cpu_sample(bare_pid);
    nap_us(opt.idle_s * 1000000L);
    const CpuSample d1 = cpu_sample(daemon), b1 = cpu_sample(bare_pid);
    const Cpu di{cpu_percent(d0, d1, false), cpu_percent(d0, d1, true)};
    const Cpu bi{cpu_percent(b0, b1, false), cpu_percent(b0, b1, true)};
    const double ratio = bi.stat > 0 ? di.stat / bi.stat : 0;
    std::printf("idle CPU over %d s, percent of one core (/proc/<pid>/stat; schedstat in brackets)\n", opt.idle_s);
    std::printf("  vorndaemon %5.2f %% (%5.2f %%)  bare loop %5.2f %% (%5.2f %%)  ratio %5.3f (%5.3f)\n", di.stat,
                di.fine, bi.stat, bi.fine, ratio, bi.fine > 0 ? di.fine / bi.fine : 0);
    std::printf("  goal: ratio <= %.2f: %s\n", kGoalIdleRatio, verdict(ratio > 0 && ratio <= kGoalIdleRatio));
    std::fflush(stdout);

    Cpu serve;
    int reads = 0;
    if (!serving_cpu(blk, daemon, opt.serve_s, &serve, &reads)) {
        std::fprintf(stderr, "bench_daemon: a header read was not served\n");
        return false;
    }
    std::printf("serving CPU, %d header reads back to back: vorndaemon %5.2f %% (%5.2f %%)\n", reads, serve.stat,
                serve.fine);
    const Memory m = memory_of(daemon);
    std::printf("memory: VmRSS %ld kB  VmHWM %ld kB   goal < %.0f kB: %s\n", m.rss_kb, m.hwm_kb, kGoalMemoryKb,
                verdict(m.hwm_kb >= 0 && m.hwm_kb < kGoalMemoryKb));
    print_load("after");
    return true;
}

int run(const Options& opt) {
    UnitRig unit;
    std::string error;
    if (!unit.start(&error)) {
        std::fprintf(stderr, "bench_daemon: %s\n", error.c_str());
        return 1;
    }
    char dirtemplate[] = "/tmp/vorn-bench-XXXXXX";
    const char* dir = mkdtemp(dirtemplate);
    void* shared = mmap(nullptr, sizeof(BareBlock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (dir == nullptr || shared == MAP_FAILED) {
        std::perror("bench_daemon");
        return 1;
    }
    auto* bb = static_cast<BareBlock*>(shared);
    bb->seqno = 1;
    bb->ctrl = 0;
    Requests bare{&bb->seqno, &bb->ctrl, nullptr};

    const int key = own_shm_key(2);
    remove_segment(key);
    const pid_t daemon = spawn_daemon(unit.device(), key, dir);
    const pid_t bare_pid = spawn_bare_loop(bb);
    // The client's looks at the busy bit should not wait for timer coalescing (set only
    // now: the children must keep the machine's default).
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    Requests blk;
    bool ok = false;
    if (!attach_block(key, &blk)) {
        std::fprintf(stderr, "bench_daemon: the daemon made no command block\n");
    } else {
        const double until = now_us() + kStartWaitMs * 1000.0;
        while (!unit_alive(blk.block) && now_us() < until) nap_us(10000);
        if (unit_alive(blk.block))
            ok = measure(opt, daemon, blk, bare, bare_pid);
        else
            std::fprintf(stderr, "bench_daemon: the daemon did not bring the unit up\n");
        shmdt(blk.block);
    }
    stop_child(bare_pid);
    stop_child(daemon);
    remove_segment(key);
    munmap(shared, sizeof(BareBlock));
    const std::string d(dir);
    if (!ok) {
        std::fprintf(stderr, "bench_daemon: the daemon's log is in %s/daemon.log\n", dir);
        return 1;
    }
    unlink((d + "/daemon.log").c_str());
    unlink((d + "/vornd.pid").c_str());
    rmdir(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: bench_daemon [--samples N] [--idle-seconds S] [--serve-seconds S]\n");
        return 2;
    }
    return run(opt);
}
