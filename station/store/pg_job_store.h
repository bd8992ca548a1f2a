// The fleet's job store: every station keeps its jobs in one PostgreSQL database. A
// claim names the station and the unit; a job whose card was touched can be claimed
// again only by that same station and unit, since the card is physically there.
// Writes go through one connection and reads through another, as on the single desk.
#ifndef VORN_STATION_PG_JOB_STORE_H
#define VORN_STATION_PG_JOB_STORE_H

#include <mutex>

#include <nlohmann/json.hpp>
#include "station/store/job_store.h"

#include "station/store/pg_conn.h"
#include "station/store/step_outbox.h"

namespace vornstation {

// What the API and the page say while the database does not answer, `error` being the
// connection's own words.
std::string store_away_reason(const std::string& error);

// The claim's search for the next job a unit may run ($1 the station, $2 the unit): the
// oldest pending one that fits, locked, skipping those another station is taking.
std::string claim_search_sql();

class PgJobStore final : public JobStore {
public:
    explicit PgJobStore(std::string station) : station_(std::move(station)) {}

    // Connects twice and brings the schema up to date; false with the reason.
    bool open(const std::string& conninfo, const std::string& password, std::string* why);

    bool add(Job* job, bool* created, std::string* why) override;
    std::optional<Job> get(int64_t id, bool content = false, std::string* why = nullptr) override;
    std::vector<Job> list(const JobFilter& f) override;
    std::vector<Job> in_state(JobState s) override;
    JobCounts count(int64_t since_ms) override;
    bool census(StoreCensus* c) override;
    std::optional<std::vector<Job>> take_back_unfinished() override;
    std::optional<Job> claim_next(const std::string& unit) override;
    bool record_step(int64_t id, const StepRecord& r, uint32_t card_serial = 0) override;
    bool finish(int64_t id, JobState end, const std::string& reason, const CardFacts& card,
                HoldCause hold = HoldCause::Undecided) override;
    bool set_state(int64_t id, JobState s, const std::string& reason, HoldCause hold = HoldCause::Undecided) override;
    bool take_held(int64_t id, const std::string& unit) override;
    bool start_over(int64_t id, const std::string& reason) override;
    ActionResult apply(int64_t id, JobAction a, const std::string& reason) override;
    bool reachable(std::string* why) override;
    int64_t remove_ended(int64_t ended_before_ms, int batch) override;
    int64_t drop_images(int64_t ended_before_ms, int64_t now_ms, int batch) override;

    const std::string& station() const { return station_; }
    // Where the station's own records wait while the database is away; without it a
    // write to an unreachable database fails.
    void keep_unwritten_in(const std::string& path) { outbox_.set_path(path); }

private:
    std::vector<Job> query(const std::string& where, const PgParams& p, const std::string& order, bool* ok = nullptr);
    bool load_steps(PgConn& c, std::vector<Job>* jobs);
    // Inside the caller's transaction, with mu_ held.
    bool start_over_locked(int64_t id, const std::string& reason);
    // Tells every station listening that the job changed (on commit, inside a
    // transaction).
    void notify(int64_t id);
    // `sql` changes the one job `id`; `before` adds CTEs ahead of it ("name AS (...), ").
    bool write_and_notify(int64_t id, const std::string& sql, const PgParams& p, const std::string& before = "");
    bool write_step(int64_t id, const nlohmann::json& rec);
    // A record of this station's: written, or kept on disk when the database is away
    // (and after anything already kept, so that the order holds).
    bool write_or_keep(const nlohmann::json& record);
    bool write_record(const nlohmann::json& record);
    bool write_kept();
    // One statement on the writing connection: the rows it changed, or -1.
    int64_t batch_write(const std::string& sql, const PgParams& p);

    const std::string station_;
    std::mutex mu_;  // the writing connection
    PgConn db_;
    std::mutex rmu_;  // the reading one
    PgConn rd_;
    StepOutbox outbox_;  // under mu_
};

}  // namespace vornstation

#endif
