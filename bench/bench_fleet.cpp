// The fleet's figures, on a throwaway database cluster this program starts and removes
// (tests/support/pg_cluster.h; the test cluster runs without fsync, so commits cost no
// disk flush here). The stations are in this process: each is the station's own store,
// fleet link and unit pool, with one unit whose issuer is a double that records every
// step of a card and finishes at once, so that the figures are the queue's alone.
//   claim       submission to the claim by an idle unit, 10 stations listening: p50, p99;
//   throughput  10,000 pending jobs claimed and completed across 10 stations: jobs/s;
//   table       a claim with 1,000 and with 1,000,000 finished jobs in the table, and
//               whether the claim read the pending jobs' index;
//   idle        one station with no job and the database attached, 30 s: CPU share;
//   engines     one card on one station, SQLite against the database, the real issuer
//               against the simulated unit behind the paced line, back to back.
// Usage: bench_fleet [claim,throughput,table,idle,engines]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "bench/served_daemon.h"
#include "bench/unit_rig.h"
#include "client/holder_content.h"
#include "station/fleet/fleet_view.h"
#include "station/pool/unit_client_issuer.h"
#include "station/store/pg_conn.h"
#include "station/store/pg_job_store.h"
#include "station/store/sqlite_job_store.h"
#include "tests/support/pg_cluster.h"

namespace {

using namespace vornstation;
using Clock = std::chrono::steady_clock;

constexpr int kStations = 10;
constexpr int kClaimSamples = 500;
constexpr int kThroughputJobs = 10000;
constexpr int kTableSamples = 300;
constexpr int kSmallTable = 1000, kLargeTable = 1000000;
constexpr int kIdleSeconds = 30;
constexpr int kEngineRuns = 3;
constexpr auto kWaitLimit = std::chrono::seconds(300);  // any one wait of this program
constexpr auto kLook = std::chrono::milliseconds(20);
constexpr auto kSettle = std::chrono::milliseconds(50);
constexpr char kUnit[] = "u1";
constexpr char kDesk[] = "desk-1";

// Claims seen by the double issuers: the time each card started, in order.
class ClaimLog {
public:
    void started() {
        std::lock_guard<std::mutex> l(mu_);
        starts_.push_back(Clock::now());
        cv_.notify_all();
    }
    // The start of the n-th card (from 0), or nullopt when none came in time.
    std::optional<Clock::time_point> wait_for(size_t n) {
        std::unique_lock<std::mutex> l(mu_);
        if (!cv_.wait_for(l, kWaitLimit, [&] { return starts_.size() > n; })) return std::nullopt;
        return starts_[n];
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> starts_;
};

class InstantIssuer : public CardIssuer {
public:
    explicit InstantIssuer(ClaimLog* log) : log_(log) {}
    IssueOutcome issue(const JobContent&, Step from, const StepDone& done, const StepProgress&,
                       const std::atomic<bool>&) override {
        if (log_) log_->started();
        for (int i = static_cast<int>(from); i < kStepCount; ++i)
            done(StepOutcome{static_cast<Step>(i), "done", 0, kSerial});
        IssueOutcome out;
        out.end = IssueEnd::Completed;
        out.card.serial = kSerial;
        out.card.card_class = "blank";
        return out;
    }
    CardFinding inspect(const JobContent&, uint32_t, std::string*) override { return CardFinding::NoCard; }
    UnitState status() override { return UnitState{true, false, false, ""}; }
    bool reset(std::string*) override { return true; }

private:
    static constexpr uint32_t kSerial = 0x5A3C3001;
    ClaimLog* log_;
};

// One station as vornstation puts it together on a fleet.
struct Station {
    std::unique_ptr<JobStore> store;
    EventHub events;
    std::unique_ptr<UnitPool> pool;
    std::unique_ptr<FleetLink> link;
    ~Station() {
        if (link) link->stop();
        if (pool) pool->stop();
    }
};

std::unique_ptr<Station> open_station(const std::string& name, const std::string& conninfo,
                                      UnitPool::IssuerFactory make, const UnitConfig& unit, std::string* why) {
    auto s = std::make_unique<Station>();
    auto store = std::make_unique<PgJobStore>(name);
    if (!store->open(conninfo, "", why)) return nullptr;
    s->store = std::move(store);
    s->link = std::make_unique<FleetLink>(name);
    if (!s->link->open(conninfo, "", {unit.name}, why)) return nullptr;
    s->pool = std::make_unique<UnitPool>(*s->store, s->events, std::vector<UnitConfig>{unit}, std::move(make));
    s->pool->start();
    start_fleet(*s->link, *s->store, s->events, *s->pool);
    return s;
}

std::vector<std::unique_ptr<Station>> open_fleet(const std::string& conninfo, ClaimLog* log, std::string* why) {
    std::vector<std::unique_ptr<Station>> fleet;
    for (int i = 0; i < kStations; ++i) {
        auto s = open_station(
            "desk-" + std::to_string(i + 1), conninfo,
            [log](const UnitConfig&) { return std::make_unique<InstantIssuer>(log); }, UnitConfig{kUnit, 0, "", ""},
            why);
        if (!s) return {};
        fleet.push_back(std::move(s));
    }
    return fleet;
}

Job holder_job(int n) {
    Job j;
    vornclient::IssueContent c;
    std::string why;
    vornclient::holder_content({"HLD" + std::to_string(10000 + n % 10000), 1, "NAME=BENCH " + std::to_string(n) + ";"},
                               &c, &why);
    j.content.dump = vornclient::content_dump(c);
    return j;
}

bool submit(JobStore& s, int n, int64_t* id = nullptr) {
    Job j = holder_job(n);
    bool created = false;
    std::string why;
    if (!s.add(&j, &created, &why)) {
        std::fprintf(stderr, "bench_fleet: submit: %s\n", why.c_str());
        return false;
    }
    if (id) *id = j.id;
    return true;
}

// Waits for the job to be completed; false when it ended otherwise or not in time.
bool ended(JobStore& s, int64_t id) {
    const auto end = Clock::now() + kWaitLimit;
    for (;;) {
        const std::optional<Job> j = s.get(id);
        if (j && j->state == JobState::Completed) return true;
        if (!j || j->state != JobState::Processing || Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int64_t count_in(PgConn& db, const char* state) {
    PgResult r = db.query("SELECT count(*) FROM jobs WHERE state = $1", PgParams().text(state));
    return r.ok() ? r.num(0, 0) : -1;
}

bool wait_count(PgConn& db, const char* state, int64_t n) {
    const auto end = Clock::now() + kWaitLimit;
    while (count_in(db, state) < n) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(kLook);
    }
    return true;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Spread {
    double p50 = 0, p99 = 0, max = 0;
};

Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    return v.empty() ? Spread{} : Spread{at(0.5), at(0.99), v.back()};
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// A fresh database on the cluster for one part.
bool database(vorntest::PgCluster& pg, const std::string& name, std::string* conninfo, std::string* why) {
    if (!pg.create_database(name, why)) return false;
    *conninfo = pg.conninfo(name);
    return true;
}

bool claim(vorntest::PgCluster& pg, std::string* why) {
    std::string ci;
    if (!database(pg, "bench_claim", &ci, why)) return false;
    ClaimLog log;
    auto fleet = open_fleet(ci, &log, why);
    PgJobStore office("office");
    if (fleet.empty() || !office.open(ci, "", why)) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every station has probed its unit
    std::vector<double> ms, commit_ms;
    for (int i = 0; i < kClaimSamples; ++i) {
        const auto t0 = Clock::now();
        int64_t id = 0;
        if (!submit(office, i, &id)) return false;
        commit_ms.push_back(ms_between(t0, Clock::now()));
        const auto start = log.wait_for(static_cast<size_t>(i));
        if (!start || !ended(office, id)) {
            *why = "job " + std::to_string(i) + " was not claimed and completed";
            return false;
        }
        ms.push_back(ms_between(t0, *start));
        // The fleet has heard of the card's end before the next submission.
        std::this_thread::sleep_for(kSettle);
    }
    const Spread s = spread_of(ms), c = spread_of(commit_ms);
    std::printf(
        "claim: %d jobs submitted one at a time, %d stations listening: submission to claim p50 %.2f ms, "
        "p99 %.2f ms, max %.1f ms (the submission's own commit p50 %.2f, p99 %.2f ms); goal p99 < 20 ms: %s\n",
        kClaimSamples, kStations, s.p50, s.p99, s.max, c.p50, c.p99, verdict(s.p99 < 20));
    return true;
}

// `n` copies of a submitted job, straight into the table, in `state`.
bool copies(PgConn& db, int64_t model, int n, const char* state, bool keep_content) {
    return db.exec(std::string("INSERT INTO jobs(target, state, content, content_sum, picture, picture_sum, policy, "
                               "created, finished) SELECT target, '") +
                   state + "', " + (keep_content ? "content" : "''::bytea") +
                   ", content_sum, picture, picture_sum, policy, created, created FROM jobs, generate_series(1, " +
                   std::to_string(n) + ") WHERE id = " + std::to_string(model));
}

// A fresh database with `store` and `db` open on it and one submitted job, ended in
// `state`, for copies() to copy.
bool with_model_job(vorntest::PgCluster& pg, const std::string& name, PgJobStore& store, PgConn& db, const char* state,
                    std::string* ci, int64_t* model, std::string* why) {
    return database(pg, name, ci, why) && store.open(*ci, "", why) && db.open(*ci, "", why) &&
           submit(store, 0, model) &&
           db.query("UPDATE jobs SET state = $1 WHERE id = $2", PgParams().text(state).num(*model)).ok();
}

bool throughput(vorntest::PgCluster& pg, std::string* why) {
    std::string ci;
    PgConn db;
    PgJobStore office("office");
    int64_t model = 0;
    if (!with_model_job(pg, "bench_throughput", office, db, "canceled", &ci, &model, why) ||
        !copies(db, model, kThroughputJobs, "pending", true) || !db.exec("ANALYZE jobs")) {
        *why = "throughput: the queue could not be filled: " + db.error() + *why;
        return false;
    }
    const auto t0 = Clock::now();
    auto fleet = open_fleet(ci, nullptr, why);
    if (fleet.empty()) return false;
    if (!wait_count(db, "completed", kThroughputJobs)) {
        *why = "throughput: the jobs were not all completed in time";
        return false;
    }
    const double s = ms_between(t0, Clock::now()) / 1000;
    PgResult per = db.query(
        "SELECT count(DISTINCT station), min(n), max(n) FROM (SELECT station, count(*) n FROM jobs "
        "WHERE state = 'completed' GROUP BY station) x");
    std::printf(
        "throughput: %d pending jobs claimed and completed (7 steps recorded each) by %d stations in %.2f s: "
        "%.0f jobs/s (per station %s to %s jobs); goal >= 1000 jobs/s: %s\n",
        kThroughputJobs, kStations, s, kThroughputJobs / s, per.text(0, 1).c_str(), per.text(0, 2).c_str(),
        verdict(kThroughputJobs / s >= 1000));
    return true;
}

// Claim time of one station's unit with `finished` ended jobs in the table: a job
// submitted, claimed (timed) and finished, kTableSamples times.
bool claims_with(PgJobStore& desk, int64_t finished, Spread* out, std::string* why) {
    std::vector<double> ms;
    for (int i = 0; i < kTableSamples; ++i) {
        int64_t id = 0;
        if (!submit(desk, i, &id)) return false;
        const auto t0 = Clock::now();
        auto got = desk.claim_next(kUnit);
        ms.push_back(ms_between(t0, Clock::now()));
        if (!got || got->id != id || !desk.finish(id, JobState::Completed, "", {})) {
            *why = "table: the claim did not take the job just submitted";
            return false;
        }
    }
    *out = spread_of(ms);
    std::printf("table: %lld finished jobs: claim p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
                static_cast<long long>(finished), out->p50, out->p99, out->max);
    return true;
}

// How the database runs the claim's search for the next job, in a line.
std::string claim_plan(PgConn& db) {
    PgResult r = db.query("EXPLAIN " + claim_search_sql(), PgParams().text(kDesk).text(kUnit));
    std::string plan;
    for (int i = 0; r.ok() && i < r.rows(); ++i) plan += (i ? " | " : "") + r.text(i, 0);
    return plan;
}

bool table(vorntest::PgCluster& pg, std::string* why) {
    std::string ci;
    PgConn db;
    PgJobStore desk(kDesk);
    int64_t model = 0;
    if (!with_model_job(pg, "bench_table", desk, db, "completed", &ci, &model, why)) return false;
    Spread small, large;
    // Finished jobs past their retention keep no card image: they are rows of their record.
    if (!copies(db, model, kSmallTable - 1, "completed", false) || !db.exec("VACUUM ANALYZE jobs") ||
        !claims_with(desk, kSmallTable, &small, why))
        return false;
    std::printf("table: the claim's search with %d: %s\n", kSmallTable, claim_plan(db).c_str());
    if (!copies(db, model, kLargeTable - kSmallTable - kTableSamples, "completed", false) ||
        !db.exec("VACUUM ANALYZE jobs") || !claims_with(desk, kLargeTable, &large, why))
        return false;
    std::printf("table: the claim's search with %d: %s\n", kLargeTable, claim_plan(db).c_str());
    std::printf("table: claim p50 %.2f against %.2f ms, ratio %.2f (1,000,000 / 1,000 finished jobs)\n", large.p50,
                small.p50, large.p50 / small.p50);
    return true;
}

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

bool idle(vorntest::PgCluster& pg, std::string* why) {
    std::string ci;
    if (!database(pg, "bench_idle", &ci, why)) return false;
    auto s = open_station(
        kDesk, ci, [](const UnitConfig&) { return std::make_unique<InstantIssuer>(nullptr); },
        UnitConfig{kUnit, 0, "", ""}, why);
    if (!s) return false;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the start's own work
    // Every thread of this process, to the microsecond: the station's are the only ones
    // awake (the cluster's server runs in processes of its own).
    const double a = process_cpu_s();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const double pct = 100 * (process_cpu_s() - a) / (ms_between(t0, Clock::now()) / 1000);
    std::printf("idle: one station, no job, the database attached, %d s: %.3f %% of a core; goal <= 0.2 %%: %s\n",
                kIdleSeconds, pct, verdict(pct <= 0.2));
    return true;
}

// One card through a station's store and pool on the paced unit: submission to the end
// the store recorded, in ms.
bool one_card(JobStore& store, vornbench::UnitRig& rig, const UnitConfig& unit, int n, double* ms, std::string* why) {
    EventHub events;
    UnitPool pool(store, events, {unit}, make_client_issuer);
    pool.start();
    rig.put_card(vornsim::CardKind::Blank, 0x5A3C4001 + static_cast<uint32_t>(n));
    rig.unit().set_hopper(10);
    int64_t id = 0;
    if (!submit(store, n, &id)) return false;
    pool.wake();  // as the API does for a submission
    const auto end = Clock::now() + kWaitLimit;
    std::optional<Job> j;
    while ((j = store.get(id)) && (j->state == JobState::Pending || j->state == JobState::Processing) &&
           Clock::now() < end)
        std::this_thread::sleep_for(kLook);
    pool.stop();
    if (!j || j->state != JobState::Completed) {
        *why = "engines: the card did not complete: " + (j ? j->reason : std::string("job gone"));
        return false;
    }
    *ms = static_cast<double>(j->finished_ms - j->created_ms);
    return true;
}

bool engines(vorntest::PgCluster& pg, std::string* why) {
    std::string ci;
    if (!database(pg, "bench_engines", &ci, why)) return false;
    vornbench::UnitRig rig;
    vornbench::ServedDaemon daemon;
    if (!rig.start(why) || !daemon.start(rig.device(), 5, why)) return false;
    const vornclient::Options o = daemon.client_options();
    const UnitConfig unit{kUnit, o.key, o.pid_file, o.lock_path};
    char dir[] = "/tmp/vorn-bench-fleet-XXXXXX";
    if (!mkdtemp(dir)) {
        *why = "no temporary folder";
        return false;
    }
    SqliteJobStore lite;
    PgJobStore fleet(kDesk);
    if (!lite.open(dir, why) || !fleet.open(ci, "", why)) return false;
    std::vector<double> on_lite, on_fleet;
    for (int run = 0; run < kEngineRuns; ++run) {
        double a = 0, b = 0;
        if (!one_card(lite, rig, unit, 2 * run, &a, why) || !one_card(fleet, rig, unit, 2 * run + 1, &b, why))
            return false;
        on_lite.push_back(a);
        on_fleet.push_back(b);
        std::printf("engines: run %d: SQLite %.0f ms, database %.0f ms\n", run + 1, a, b);
    }
    const double l = *std::min_element(on_lite.begin(), on_lite.end()),
                 f = *std::min_element(on_fleet.begin(), on_fleet.end());
    std::printf("engines: one card, best of %d: database %.0f ms / SQLite %.0f ms = %.4f; goal <= 1.01: %s\n",
                kEngineRuns, f, l, f / l, verdict(f / l <= 1.01));
    std::system(("rm -rf " + std::string(dir)).c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "claim,throughput,table,idle,engines";
    vorntest::PgCluster pg;
    std::string why;
    if (!pg.start(&why)) {
        std::fprintf(stderr, "bench_fleet: %s\n", why.c_str());
        return 1;
    }
    const std::vector<std::pair<std::string, std::function<bool(vorntest::PgCluster&, std::string*)>>> parts = {
        {"claim", claim}, {"throughput", throughput}, {"table", table}, {"idle", idle}, {"engines", engines}};
    vornbench::print_load("before");
    for (const auto& [name, run] : parts) {
        if (("," + only + ",").find("," + name + ",") == std::string::npos) continue;
        if (!run(pg, &why)) {
            std::fprintf(stderr, "bench_fleet: %s: %s\n", name.c_str(), why.c_str());
            return 1;
        }
        std::fflush(stdout);
    }
    vornbench::print_load("after");
    return 0;
}
