// The single desk's job store: one SQLite file in the state folder, in WAL mode with full
// syncs, so that a state change or a step reported done survives a crash of the station
// or a power loss of the host. Writes are serialised, each one transaction; reads go
// through a second connection and do not wait for them.
#ifndef VORN_STATION_SQLITE_JOB_STORE_H
#define VORN_STATION_SQLITE_JOB_STORE_H

#include <initializer_list>
#include <mutex>

#include "station/store/job_store.h"

struct sqlite3;

namespace vornstation {

constexpr char kStoreFile[] = "jobs.sqlite";

class SqliteJobStore final : public JobStore {
public:
    SqliteJobStore() = default;
    ~SqliteJobStore() override;
    SqliteJobStore(const SqliteJobStore&) = delete;
    SqliteJobStore& operator=(const SqliteJobStore&) = delete;

    // Opens (creating) the store in `dir`; false with the reason.
    bool open(const std::string& dir, std::string* why);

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
    int64_t remove_ended(int64_t ended_before_ms, int batch) override;
    int64_t drop_images(int64_t ended_before_ms, int64_t now_ms, int batch) override;

private:
    // One statement on the writing connection, its numbers bound in order: the rows it
    // changed, or -1.
    int64_t batch_write(const std::string& sql, std::initializer_list<int64_t> args);
    bool exec(const char* sql);
    bool start_over_locked(int64_t id, const std::string& reason);
    Job row_to_job(void* stmt, bool content, std::string* why);
    void load_steps(sqlite3* db, Job* job);
    std::vector<Job> query(const std::string& where, const std::vector<std::string>& args, int limit);

    void close_connections();

    std::mutex mu_;  // the writing connection
    sqlite3* db_ = nullptr;
    std::mutex rmu_;  // the reading one
    sqlite3* rd_ = nullptr;
};

}  // namespace vornstation

#endif
