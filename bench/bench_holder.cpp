// A holder's record of 200 bytes against a full one of 1968, each issued on a fresh
// blank card through libvornclient (feed, interim mark, write with verification, read
// back, eject; no picture) against the paced unit. The daemon writes only the blocks
// that differ from what the card holds, and a fresh card's data area is 0x00 past its
// first six blocks, so the short record's write is a short one. Both kinds run back to
// back, alternately, so the machine's load falls on both alike. Figures: the job's and
// the write's time for each, their ratio short / full, and each write against its
// protocol floor (goal: within 1.02).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/proc_stats.h"
#include "bench/served_daemon.h"
#include "bench/timed_issue.h"
#include "bench/unit_rig.h"
#include "client/holder_content.h"

namespace {

using namespace vornbench;

constexpr double kGoalRatio = 1.02;
constexpr int kRuns = 2;
constexpr size_t kShortRecord = 200;
constexpr uint32_t kFirstSerial = 0x5A3C2001;

struct Kind {
    const char* name;
    size_t record_bytes;
    std::vector<TimedIssue> runs;
};

// Letters only: every byte differs from the 0x00 of a fresh card.
std::string record_of(size_t n, int seed) {
    std::string r(n, 'A');
    for (size_t i = 0; i < n; ++i) r[i] = static_cast<char>('A' + (i + static_cast<size_t>(seed)) % 26);
    return r;
}

bool run_one(UnitRig& rig, vornclient::Client& client, Kind& k, int run, uint32_t serial) {
    vornclient::IssueRequest q;
    std::string why;
    if (!vornclient::holder_content({"HLD" + std::to_string(10000 + run), 1, record_of(k.record_bytes, run)},
                                    &q.content, &why)) {
        std::fprintf(stderr, "bench_holder: %s\n", why.c_str());
        return false;
    }
    rig.put_card(vornsim::CardKind::Blank, serial);
    TimedIssue t = timed_issue(rig, client, q);
    if (!t.result.ok()) {
        std::fprintf(stderr, "bench_holder: %s record, run %d: %s\n", k.name, run, t.result.reason.c_str());
        return false;
    }
    std::printf("%-6s %-3d %10.1f %10.1f %7.4f %10.1f %10.1f %7.4f %6zu  %s\n", k.name, run, t.job.ms,
                t.job.floor.total_ms(), t.job.ratio(), t.write.ms, t.write.floor.total_ms(), t.write.ratio(),
                t.write.frames, t.steps_text().c_str());
    k.runs.push_back(std::move(t));
    return true;
}

// The run whose write came closest to its floor: the one least disturbed by the load.
const TimedIssue& best(const Kind& k) {
    return *std::min_element(k.runs.begin(), k.runs.end(), [](const TimedIssue& a, const TimedIssue& b) {
        return a.write.ratio() < b.write.ratio();
    });
}

}  // namespace

int main() {
    UnitRig rig;
    ServedDaemon daemon;
    std::string error;
    if (!rig.start(&error) || !daemon.start(rig.device(), 4, &error)) {
        std::fprintf(stderr, "bench_holder: %s\n", error.c_str());
        return 1;
    }
    vornclient::Client client(daemon.client_options());

    print_load("before");
    std::printf("\n%-6s %-3s %10s %10s %7s %10s %10s %7s %6s  %s\n", "record", "run", "job ms", "floor ms", "ratio",
                "write ms", "floor ms", "ratio", "frames", "steps");
    Kind kinds[] = {{"200 B", kShortRecord, {}}, {"1968 B", vornclient::CardData{}.size(), {}}};
    uint32_t serial = kFirstSerial;
    for (int run = 1; run <= kRuns; ++run)
        for (Kind& k : kinds)
            if (!run_one(rig, client, k, run, serial++)) return 1;

    const TimedIssue &s = best(kinds[0]), &f = best(kinds[1]);
    std::printf("\nshort / full record (best runs): job %.1f / %.1f ms = %.3f, write %.1f / %.1f ms = %.3f\n", s.job.ms,
                f.job.ms, s.job.ms / f.job.ms, s.write.ms, f.write.ms, s.write.ms / f.write.ms);
    for (const Kind& k : kinds) {
        const double r = best(k).write.ratio();
        std::printf("write of the %s record against its floor: %.4f; goal <= %.2f: %s\n", k.name, r, kGoalRatio,
                    r <= kGoalRatio ? "met" : "MISSED");
    }
    print_load("after");
    return 0;
}
