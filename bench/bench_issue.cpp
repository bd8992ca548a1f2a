// One card issued in one call (libvornclient's issue_card: feed and classify, write
// with verification, read back, print a full picture, eject) against the simulated unit
// behind a line paced at 38400 baud, timed from the call to its return and set beside
// the protocol floor of every frame the job exchanged (bench/floor_model.h) plus the
// fixed waits its operations asked for. What is left over is the client's own cost:
// request pickup, the steps' bookkeeping, the read-back compare.
//
// The daemon object runs in this process (bench/served_daemon.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/floor_model.h"
#include "bench/proc_stats.h"
#include "bench/served_daemon.h"
#include "bench/timed_issue.h"
#include "bench/unit_rig.h"
#include "client/card_issue.h"

namespace {

using namespace vornbench;

constexpr double kGoalRatio = 1.02;
constexpr int kRuns = 2;

void fill_pattern(uint8_t* p, size_t n, int seed) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed) * 13) ^ (i >> 5));
}

}  // namespace

int main() {
    UnitRig rig;
    std::string error;
    if (!rig.start(&error)) {
        std::fprintf(stderr, "bench_issue: %s\n", error.c_str());
        return 1;
    }
    ServedDaemon daemon;
    if (!daemon.start(rig.device(), 3, &error)) {
        std::fprintf(stderr, "bench_issue: %s\n", error.c_str());
        return 1;
    }
    vornclient::Client client(daemon.client_options());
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

        const TimedIssue t = timed_issue(rig, client, q);
        if (!t.result.ok()) {
            std::fprintf(stderr, "bench_issue: run %d: %s\n", run, t.result.reason.c_str());
            rc = 1;
            break;
        }
        ratios.push_back(t.job.ratio());
        std::printf("%-4d %10.1f %10.1f %8.4f  %s%s%s\n", run, t.job.ms, t.job.floor.total_ms(), ratios.back(),
                    t.steps_text().c_str(), t.upper_bound ? "\n     " : "", t.upper_bound ? kUpperBoundNote : "");
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        const double best = ratios.front(), worst = ratios.back();
        std::printf("\nissue of one card: ratio best %.4f, worst %.4f; goal <= %.2f: %s\n", best, worst, kGoalRatio,
                    best <= kGoalRatio ? "met" : "MISSED");
    }
    print_load("after");
    return rc;
}
