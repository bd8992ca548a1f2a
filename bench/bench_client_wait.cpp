// The client library's wait for a command to end, against a stand-in daemon in a child
// process that holds each command for as long as the request asks (in `param`, ms):
//   - pickup latency: from the stand-in's step of `seqno` to the client's return, for
//     commands of several lengths (a short command is seen at once, a long one within
//     the poll bound);
//   - the client's CPU while it waits through one command as long as a full card write,
//     beside a loop that looks every 200 us, the way the client waited before.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "client/poll_schedule.h"
#include "client/vornclient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKey = 0x5EED0B;
constexpr size_t kStampOffset = offsetof(VORNSHM, reserved3);  // unused by the daemon
constexpr uint8_t kCmd = CMD_PRT_STATUS;
constexpr double kGoalPickupUs = 5000;
constexpr double kGoalCpuPercent = 0.5;
constexpr int kFullWriteMs = 37000;  // a whole-card write with verification
constexpr auto kOldPoll = std::chrono::microseconds(200);
constexpr int kOldPollSeconds = 5;
const int kLengthsMs[] = {1, 10, 50, 200, 1000};

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint8_t* ctrl_byte(VORNSHM* b) { return reinterpret_cast<uint8_t*>(b) + offsetof(VORNSHM, ctrl); }
uint16_t* seqno_word(VORNSHM* b) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(b) + offsetof(VORNSHM, seqno));
}

// The stand-in: looks every 50 us (its own pickup is not what is measured), runs the
// command for `param` ms under the busy bit, stamps the time and steps `seqno`.
[[noreturn]] void stand_in(VORNSHM* b) {
    uint16_t seen = __atomic_load_n(seqno_word(b), __ATOMIC_SEQ_CST);
    for (;;) {
        const uint16_t s = __atomic_load_n(seqno_word(b), __ATOMIC_SEQ_CST);
        if (s == seen || (__atomic_load_n(ctrl_byte(b), __ATOMIC_SEQ_CST) & VORN_CTRL_HOLD)) {
            usleep(50);
            continue;
        }
        __atomic_fetch_or(ctrl_byte(b), static_cast<uint8_t>(VORN_CTRL_BUSY), __ATOMIC_SEQ_CST);
        usleep(static_cast<useconds_t>(b->param) * 1000);
        b->ret = 0;
        const int64_t stamp = now_ns();
        std::memcpy(reinterpret_cast<uint8_t*>(b) + kStampOffset, &stamp, sizeof stamp);
        seen = static_cast<uint16_t>(s + 1);
        __atomic_store_n(seqno_word(b), seen, __ATOMIC_SEQ_CST);
        __atomic_fetch_and(ctrl_byte(b), static_cast<uint8_t>(~VORN_CTRL_BUSY), __ATOMIC_SEQ_CST);
    }
}

// One command of `ms`; the pickup latency in us, or a negative value on failure.
double pickup_us(vornclient::Client& c, VORNSHM* b, int ms) {
    const vornclient::Reply r = c.submit(
        kCmd, [ms](VORNSHM& blk) { blk.param = static_cast<uint32_t>(ms); }, ms + 10000);
    const int64_t seen = now_ns();
    if (!r.ok()) return -1;
    int64_t stamp;
    std::memcpy(&stamp, reinterpret_cast<uint8_t*>(b) + kStampOffset, sizeof stamp);
    return static_cast<double>(seen - stamp) / 1000.0;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// CPU of this process, percent of one core, while `work` runs.
template <typename Work>
double cpu_while(Work work) {
    const vornbench::CpuSample a = vornbench::cpu_sample(getpid());
    work();
    const vornbench::CpuSample z = vornbench::cpu_sample(getpid());
    return vornbench::cpu_percent(a, z, true);
}

int run(int samples, int long_ms) {
    const int id = shmget(kKey, sizeof(VORNSHM), IPC_CREAT | 0600);
    if (id < 0) {
        std::perror("bench_client_wait: shmget");
        return 1;
    }
    auto* b = static_cast<VORNSHM*>(shmat(id, nullptr, 0));
    std::memset(b, 0, sizeof *b);
    b->seqno = 1;
    b->statflag = VORN_STAT_ALIVE;
    const pid_t child = fork();
    if (child == 0) stand_in(b);

    vornclient::Options opt;
    opt.key = kKey;
    opt.lock_path = "/tmp/bench_client_wait." + std::to_string(getpid()) + ".lock";
    opt.pid_file = "/nonexistent/bench_client_wait.pid";
    vornclient::Client c(opt);
    int rc = 0;

    std::printf(
        "pickup latency, the stand-in's seqno step to the client's return (%d commands each;\n"
        "looks %lld us apart for the first %lld ms, then 1/%d of the time waited, at most %lld us)\n",
        samples, static_cast<long long>(vornclient::PollSchedule::kFinePoll.count()),
        static_cast<long long>(vornclient::PollSchedule::kFinePhase.count() / 1000),
        vornclient::PollSchedule::kShareOfWait,
        static_cast<long long>(vornclient::PollSchedule::kLatestPickup.count()));
    double worst = 0;
    for (int ms : kLengthsMs) {
        std::vector<double> v;
        for (int i = 0; i < samples && rc == 0; ++i) {
            const double us = pickup_us(c, b, ms);
            if (us < 0) rc = 1;
            v.push_back(us);
        }
        if (rc) break;
        worst = std::max(worst, percentile(v, 0.99));
        std::printf("  %5d ms command: median %6.0f us  p99 %6.0f us  max %6.0f us\n", ms, percentile(v, 0.5),
                    percentile(v, 0.99), percentile(v, 1.0));
    }
    if (rc == 0) {
        std::printf("  goal: p99 <= %.0f us: %s\n", kGoalPickupUs, verdict(worst <= kGoalPickupUs));
        double us = 0;
        const double cpu = cpu_while([&] { us = pickup_us(c, b, long_ms); });
        const double old_cpu = cpu_while([] {
            const auto end = Clock::now() + std::chrono::seconds(kOldPollSeconds);
            while (Clock::now() < end) std::this_thread::sleep_for(kOldPoll);
        });
        std::printf("client CPU while waiting through one %d ms command, percent of one core\n", long_ms);
        std::printf("  client %5.3f %%  (pickup %.0f us)   a 200 us loop over %d s: %5.3f %%\n", cpu, us,
                    kOldPollSeconds, old_cpu);
        std::printf("  goal: <= %.1f %%: %s\n", kGoalCpuPercent, verdict(us >= 0 && cpu <= kGoalCpuPercent));
        if (us < 0) rc = 1;
    }
    if (rc) std::fprintf(stderr, "bench_client_wait: a command did not complete\n");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    shmdt(b);
    shmctl(id, IPC_RMID, nullptr);
    unlink(opt.lock_path.c_str());
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = 40, long_ms = kFullWriteMs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--samples" && i + 1 < argc)
            samples = std::atoi(argv[++i]);
        else if (a == "--long-ms" && i + 1 < argc)
            long_ms = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_client_wait [--samples N] [--long-ms MS]\n");
            return 2;
        }
    }
    if (samples < 1 || long_ms < 1) {
        std::fprintf(stderr, "bench_client_wait: --samples and --long-ms want numbers above 0\n");
        return 2;
    }
    return run(samples, long_ms);
}
