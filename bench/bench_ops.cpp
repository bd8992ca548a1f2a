// Unit operations, each timed from the client's request to its completion, against the
// simulated unit behind a line paced at 38400 baud, and set beside the protocol floor worked out from
// the frames the operation actually exchanged (bench/floor_model.h).
//
// The daemon object runs in this process, as the command-layer tests run it: a request
// is written into its command block and the daemon's service step serves it, exactly
// what the service loop does once it has seen the request. Pickup by the real binary is bench_daemon's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/floor_model.h"
#include "bench/sleep_tally.h"
#include "bench/unit_rig.h"
#include "core/daemon.h"
#include "core/service_step.h"
#include "link/link_protocol.h"

namespace {

using namespace vornbench;

constexpr double kGoalRatio = 1.03;  // every operation within 3% of its floor

// Client command codes measured here.
constexpr uint8_t kPrtStatus = CMD_PRT_STATUS;
constexpr uint8_t kPrtImage = CMD_PRT_IMAGE;
constexpr uint8_t kPrtPartImage = CMD_PRT_PARTIMAGE;
constexpr uint8_t kPrtFeed = CMD_PRT_FEED;
constexpr uint8_t kReadHeader = ATOM_READHEADER;
constexpr uint8_t kReadAll = ATOM_READALL;
constexpr uint8_t kWriteAll = ATOM_WRITEALL;

// ATOM_WRITEALL: write every block of the range on the first pass; start 0, count 0 is
// the whole card; verification stays on.
constexpr uint32_t kWriteEveryBlock = VORN_WRITE_ALL_BLOCKS;
// CMD_PRT_PARTIMAGE: mode '0' (bit 0) and the last chunk ends the picture (bit 1).
constexpr uint32_t kPartialPrints = 0x03;

struct Rig {
    UnitRig unit;
    std::unique_ptr<ICCDAEMON> daemon;
    std::unique_ptr<vorn::ServiceStep> step;
    int key = 0;
    std::string error;
};

Rig* the_rig = nullptr;

// One request as a client and the service loop make it between them; the wall time
// from the client's write of the sequence counter to the daemon's completion, in ms.
double request(Rig& r, uint8_t cmd) {
    VORNSHM* b = r.daemon->block();
    b->cmd = cmd;
    const auto t0 = std::chrono::steady_clock::now();
    b->seqno = static_cast<uint16_t>(b->seqno + 1);
    r.step->serve();
    const std::chrono::duration<double, std::milli> dt = std::chrono::steady_clock::now() - t0;
    return dt.count();
}

// Starts the unit, builds the daemon on its own segment, brings the unit up and feeds
// a card in, so that every operation finds a card inside the printer.
Rig* rig() {
    if (the_rig != nullptr) return the_rig;
    the_rig = new Rig;
    Rig& r = *the_rig;
    if (!r.unit.start(&r.error)) return the_rig;
    r.key = own_shm_key(1);
    remove_segment(r.key);
    vorn::Settings s;
    s.device = r.unit.device();
    s.shmkey = r.key;
    r.daemon = std::make_unique<ICCDAEMON>(s);
    r.step = std::make_unique<vorn::ServiceStep>(*r.daemon);
    if (!r.daemon->hotstart()) {
        r.error = "the simulated unit did not answer the bring-up";
        return the_rig;
    }
    r.daemon->setaliveflag(true);
    r.daemon->block()->param = 0;
    request(r, kPrtFeed);
    if (r.daemon->block()->ret != RET_OK) r.error = "feeding a card failed";
    return the_rig;
}

void drop_rig() {
    if (the_rig == nullptr) return;
    the_rig->step.reset();
    the_rig->daemon.reset();
    remove_segment(the_rig->key);
    delete the_rig;
    the_rig = nullptr;
}

// What every iteration of one operation added up to. The goal is judged on the median
// run: on a shared machine one run can lose its CPU for a while, which says nothing of
// the daemon (the worst run is shown beside it).
struct Totals {
    int runs = 0;
    double ms = 0;
    Floor floor;
    std::vector<double> ratios;  // one per run
    std::vector<SleepKind> sleeps;
    bool problem = false;
    double median_ratio() const {
        std::vector<double> r = ratios;
        std::sort(r.begin(), r.end());
        const size_t n = r.size();
        return n % 2 == 1 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
    }
    double worst_ratio() const { return *std::max_element(ratios.begin(), ratios.end()); }
};

std::vector<std::pair<std::string, Totals>> results;

void add_sleeps(std::vector<SleepKind>* into, const std::vector<SleepKind>& more) {
    for (const SleepKind& m : more) {
        bool found = false;
        for (SleepKind& k : *into) {
            if (k.asked_us != m.asked_us) continue;
            k.count += m.count;
            k.slept_ms += m.slept_ms;
            found = true;
        }
        if (!found) into->push_back(m);
    }
}

// An operation: a preparation outside the timing, the requests it consists of, and the
// result code each of them must leave.
struct Op {
    const char* name;
    std::function<void(ICCDAEMON&, int iteration)> prepare;
    std::vector<uint8_t> cmds;
    uint8_t want_ret = RET_OK;
};

void run_op(benchmark::State& state, const Op& op) {
    Rig* r = rig();
    if (!r->error.empty() || !r->daemon) {
        state.SkipWithError(r->error.c_str());
        return;
    }
    ICCDAEMON& d = *r->daemon;
    Totals t;
    for (auto _ : state) {
        if (op.prepare) op.prepare(d, t.runs);
        r->unit.clear_log();
        sleep_tally_start();
        double ms = 0;
        for (uint8_t cmd : op.cmds) {
            ms += request(*r, cmd);
            if (d.block()->ret != op.want_ret) {
                sleep_tally_stop();
                char why[64];
                std::snprintf(why, sizeof why, "command 0x%02x ended with ret 0x%02x", cmd, d.block()->ret);
                state.SkipWithError(why);
                return;
            }
        }
        sleep_tally_stop();
        state.SetIterationTime(ms / 1000.0);
        bool problem = false;
        const std::vector<Exchange> ex = r->unit.exchanges(&problem);
        const std::vector<SleepKind> sleeps = sleep_tally();
        const Floor f = floor_of(ex, fixed_waits_ms(sleeps));
        t.runs += 1;
        t.ms += ms;
        t.ratios.push_back(ms / f.total_ms());
        t.floor.wire_ms += f.wire_ms;
        t.floor.poll_ms += f.poll_ms;
        t.floor.fixed_ms += f.fixed_ms;
        t.problem = t.problem || problem;
        add_sleeps(&t.sleeps, sleeps);
    }
    if (t.runs == 0) return;
    state.counters["floor_ms"] = t.floor.total_ms() / t.runs;
    state.counters["ratio"] = t.median_ratio();
    results.emplace_back(op.name, t);
}

void fill_pattern(uint8_t* p, size_t n, int seed) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed) * 13) ^ (i >> 5));
}

const Op kStatus{"status_0x11", nullptr, {kPrtStatus}};
const Op kHeaderRead{"header_read_0x82", nullptr, {kReadHeader}};
const Op kCardRead{"card_read_0x82_0x83", nullptr, {kReadHeader, kReadAll}};
// A write goes only to the card whose header was read last, so one read comes first.
const Op kCardWrite{"card_write_verified_0x85",
                    [](ICCDAEMON& d, int i) {
                        if (i == 0) request(*rig(), kReadHeader);
                        VORNSHM* b = d.block();
                        fill_pattern(b->carddata, sizeof b->carddata, i + 1);
                        b->param = kWriteEveryBlock;
                    },
                    {kWriteAll}};
const Op kFullImage{"full_image_0x15",
                    [](ICCDAEMON& d, int i) { fill_pattern(d.block()->image, sizeof d.block()->image, i); },
                    {kPrtImage}};
// A picture of 128 x 64 pixels in the middle of the card: 1024 bytes in 5 chunks.
const Op kPartialImage{"partial_image_0x16",
                       [](ICCDAEMON& d, int i) {
                           VORNSHM* b = d.block();
                           fill_pattern(b->image, sizeof b->image, i);
                           b->imgx = 136;
                           b->imgy = 200;
                           b->imgw = 128;
                           b->imgh = 64;
                           b->param = kPartialPrints;
                       },
                       {kPrtPartImage}};

// Card operations first: a print leaves the card under the print head, and the next
// card operation would pay for bringing it back to the antenna.
const std::pair<const Op*, int> kRuns[] = {
    {&kStatus, 10}, {&kHeaderRead, 5}, {&kCardRead, 3}, {&kCardWrite, 1}, {&kPartialImage, 5}, {&kFullImage, 2},
};

void register_all() {
    for (const auto& [op, iterations] : kRuns) {
        benchmark::RegisterBenchmark(op->name, [op = op](benchmark::State& s) { run_op(s, *op); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations);
    }
}

// Every figure here is wall time: what else the machine did meanwhile shows in it.
void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void print_summary() {
    std::printf("\n%-26s %9s %9s %13s %7s  %s\n", "operation", "time ms", "floor ms", "ratio median", "worst",
                "goal: median <= 1.03");
    for (const auto& [name, t] : results) {
        const double median = t.median_ratio();
        std::printf("%-26s %9.1f %9.1f %13.3f %7.3f  %s%s\n", name.c_str(), t.ms / t.runs, t.floor.total_ms() / t.runs,
                    median, t.worst_ratio(), median <= kGoalRatio ? "met" : "MISSED",
                    t.problem ? " (retries or unmatched enquiries: floor not exact)" : "");
    }
    std::printf("(time and floor: the mean over the runs)\n");
    std::printf(
        "\nfloor parts per run (ms): wire = bytes at 3840/s, poll = what the %d ms ACK and %d ms reply\n"
        "poll steps add, fixed = the waits the operation asked for (reply pauses, reader settle)\n",
        vornlink::kAckPollMs, vornlink::kReplyPollMs);
    for (const auto& [name, t] : results) {
        std::printf("  %-26s wire %8.1f  poll %8.1f  fixed %8.1f\n", name.c_str(), t.floor.wire_ms / t.runs,
                    t.floor.poll_ms / t.runs, t.floor.fixed_ms / t.runs);
    }
    std::printf("\nsleeps asked for and what they took (per sleep):\n");
    for (const auto& [name, t] : results) {
        std::printf("  %s:", name.c_str());
        for (const SleepKind& k : t.sleeps)
            std::printf("  %u us x%llu -> %.0f us", k.asked_us, static_cast<unsigned long long>(k.count),
                        1000.0 * k.slept_ms / static_cast<double>(k.count));
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_load("before");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    print_load("after");
    drop_rig();
    return 0;
}
