// The durable job store: one SQLite file in the state folder, in WAL mode with full
// syncs, so that a state change or a step reported done survives a crash of the station
// or a power loss of the host. Writes are serialised, each one transaction; reads go
// through a second connection and do not wait for them.
#ifndef VORN_STATION_JOB_STORE_H
#define VORN_STATION_JOB_STORE_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "station/job.h"

struct sqlite3;

namespace vornstation {

constexpr char kStoreFile[] = "jobs.sqlite";

struct JobFilter {
    std::optional<JobState> state;
    std::string unit;   // jobs that target or ran on this unit
    int limit = 200;
    int64_t before_id = 0;  // page backwards from here; 0 from the newest
};

enum class ActionResult { Done, AskWorker, NotAllowed, NotFound };

// The queue at a glance: jobs waiting, held or running, and those ended since a time.
struct JobCounts {
    int64_t pending = 0, held = 0, processing = 0;
    int64_t completed_since = 0, failed_since = 0;
};

// How many jobs the store holds in each state, and its size on disk.
struct StoreCensus {
    int64_t jobs[kJobStateCount] = {};
    int64_t bytes = 0;
};

class JobStore {
public:
    JobStore() = default;
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // Opens (creating) the store in `dir`; false with the reason.
    bool open(const std::string& dir, std::string* why);

    // Adds a pending job. With a key already known the existing job is returned and
    // `*created` is false: a resubmission never makes a second card.
    bool add(Job* job, bool* created, std::string* why);

    // With `content` the dump and picture are loaded and checked against their sums; a
    // mismatch is reported in `why` and the job is not returned.
    std::optional<Job> get(int64_t id, bool content = false, std::string* why = nullptr);
    std::vector<Job> list(const JobFilter& f);
    std::vector<Job> in_state(JobState s);
    // Completed and failed jobs count from `since_ms` (wall clock) on.
    JobCounts count(int64_t since_ms);
    // False when the store does not answer (not open, or its file failed).
    bool census(StoreCensus* c);

    // Takes the oldest pending job this unit may run, marks it processing on the unit.
    // A job whose content fails its check is failed with that reason, and the next taken.
    std::optional<Job> claim_next(const std::string& unit);

    // With `card_serial` the job's card is named in the same transaction, so that a job
    // cut short later still knows which card in its unit is its own.
    bool record_step(int64_t id, const StepRecord& r, uint32_t card_serial = 0);
    // `hold`: why the job waits, when it ends held.
    bool finish(int64_t id, JobState end, const std::string& reason, const CardFacts& card,
                HoldCause hold = HoldCause::Undecided);
    bool set_state(int64_t id, JobState s, const std::string& reason, HoldCause hold = HoldCause::Undecided);
    // Takes up a job held when this unit was lost, marking it processing again; false when
    // it is no longer held for that (the operator failed or released it meanwhile).
    bool take_held(int64_t id, const std::string& unit);
    // Back to the queue as if new, for any unit: its steps and card are forgotten. Only for
    // a job none of whose content reached a card.
    bool start_over(int64_t id, const std::string& reason);

    // Applies an operator's request atomically against the job's present state.
    ActionResult apply(int64_t id, JobAction a, const std::string& reason);

private:
    bool exec(const char* sql);
    bool start_over_locked(int64_t id, const std::string& reason);
    Job row_to_job(void* stmt, bool content, std::string* why);
    void load_steps(sqlite3* db, Job* job);
    std::vector<Job> query(const std::string& where, const std::vector<std::string>& args,
                           int limit);

    void close_connections();

    std::mutex mu_;   // the writing connection
    sqlite3* db_ = nullptr;
    std::mutex rmu_;  // the reading one
    sqlite3* rd_ = nullptr;
};

int64_t now_ms();
std::string sha256_hex(const uint8_t* data, size_t n);

}  // namespace vornstation

#endif
