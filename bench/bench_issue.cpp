// One card issued in one call (libvornclient's issue_card: feed and classify, write
// with verification, read back, print a full picture, eject) against the simulated unit
// behind a line paced at 38400 baud, timed from the call to its return and set beside
// the protocol floor of every frame the job exchanged (bench/floor_model.h) plus the
// fixed waits its operations asked for. What is left over is the client's own cost:
// request pickup, the steps' bookkeeping, the read-back compare.
//
// The daemon object runs in this process, served by a loop of its own as the service
// loop serves it; the client reaches it through the command block as any client does.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_model.h"
#include "bench/sleep_tally.h"
#include "bench/unit_rig.h"
#include "client/card_issue.h"
#include "core/daemon.h"
#include "core/service_step.h"

namespace {

using namespace vornbench;

constexpr double kGoalRatio = 1.02;
constexpr int kRuns = 2;
// The service loop looks for a new request this often (a sleep the tally does not
// see: it is not one of the operation's waits).
constexpr auto kServePoll = std::chrono::microseconds(200);

void fill_pattern(uint8_t* p, size_t n, int seed) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed) * 13) ^ (i >> 5));
}

// Serves requests until `stop`, as the daemon's service loop does.
void serve(ICCDAEMON& d, const std::atomic<bool>& stop) {
    vorn::ServiceStep step(d);
    while (!stop.load()) {
        if (d.isupdated()) step.serve();
        else std::this_thread::sleep_for(kServePoll);
    }
}

void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main() {
    UnitRig rig;
    std::string error;
    if (!rig.start(&error)) {
        std::fprintf(stderr, "bench_issue: %s\n", error.c_str());
        return 1;
    }
    const int key = own_shm_key(3);
    remove_segment(key);
    vorn::Settings s;
    s.device = rig.device();
    s.shmkey = key;
    ICCDAEMON daemon(s);
    if (!daemon.hotstart()) {
        std::fprintf(stderr, "bench_issue: the simulated unit did not answer the bring-up\n");
        return 1;
    }
    daemon.setaliveflag(true);
    const std::string pid_file = "/tmp/bench_issue." + std::to_string(getpid()) + ".pid";
    if (FILE* f = std::fopen(pid_file.c_str(), "w")) {
        std::fprintf(f, "%d", static_cast<int>(getpid()));
        std::fclose(f);
    }
    std::atomic<bool> stop{false};
    std::thread server(serve, std::ref(daemon), std::cref(stop));

    vornclient::Options opt;
    opt.key = key;
    opt.lock_path = "/tmp/bench_issue." + std::to_string(getpid()) + ".lock";
    opt.pid_file = pid_file;
    vornclient::Client client(opt);
    auto image = std::make_unique<vornclient::Bitmap>();

    print_load("before");
    std::printf("\n%-4s %10s %10s %8s  %s\n", "run", "time ms", "floor ms", "ratio", "steps");
    std::vector<double> ratios;
    int rc = 0;
    for (int run = 1; run <= kRuns; ++run) {
        vornclient::IssueRequest q;
        fill_pattern(q.content.data.data(), q.content.data.size(), run);
        fill_pattern(q.content.tag.data(), q.content.tag.size(), run + 100);
        q.content.gen = static_cast<uint16_t>(run);
        fill_pattern(image->data(), image->size(), run);
        q.picture.image = image.get();
        // The rig's card is an issued one: this job rewrites it.
        q.policy.allowed = vornclient::kDefaultAllowedClasses | vornclient::class_bit(vornclient::CardClass::Issued);

        rig.clear_log();
        sleep_tally_start();
        const auto t0 = std::chrono::steady_clock::now();
        const vornclient::IssueResult r = vornclient::issue_card(client, q);
        const std::chrono::duration<double, std::milli> dt = std::chrono::steady_clock::now() - t0;
        sleep_tally_stop();
        if (!r.ok()) {
            std::fprintf(stderr, "bench_issue: run %d: %s\n", run, r.reason.c_str());
            rc = 1;
            break;
        }
        bool problem = false;
        const Floor f = floor_of(rig.exchanges(&problem), fixed_waits_ms(sleep_tally()));
        ratios.push_back(dt.count() / f.total_ms());
        std::string steps;
        for (const vornclient::StepRecord& st : r.steps)
            steps += std::string(vornclient::issue_step_name(st.step)) + " " + std::to_string(st.ms) + "  ";
        std::printf("%-4d %10.1f %10.1f %8.4f  %s%s\n", run, dt.count(), f.total_ms(), ratios.back(), steps.c_str(),
                    problem ? "\n     (enquiries without a request frame, the eject's status polls, or retries: the floor"
                                   " leaves them out, so this ratio is an upper bound)"
                                 : "");
    }
    stop.store(true);
    server.join();
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        const double best = ratios.front(), worst = ratios.back();
        std::printf("\nissue of one card: ratio best %.4f, worst %.4f; goal <= %.2f: %s\n", best, worst, kGoalRatio,
                    best <= kGoalRatio ? "met" : "MISSED");
    }
    print_load("after");
    unlink(pid_file.c_str());
    unlink(opt.lock_path.c_str());
    remove_segment(key);
    return rc;
}
