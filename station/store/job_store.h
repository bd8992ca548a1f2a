// The durable job store as the station sees it. Two engines sit behind it: SQLite for a
// single desk, and a shared database for a fleet of stations. The job, its states, the
// idempotency key, the step record and the restart rule mean the same on both.
#ifndef VORN_STATION_JOB_STORE_H
#define VORN_STATION_JOB_STORE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/job/job.h"
#include "station/store/stored_content.h"

namespace vornstation {

struct JobFilter {
    std::optional<JobState> state;
    std::string unit;  // jobs that target or ran on this unit
    int limit = 200;
    int64_t before_id = 0;  // page backwards from here; 0 from the newest
};

enum class ActionResult { Done, AskWorker, NotAllowed, NotFound };

// The queue at a glance: jobs waiting, held or running, and those ended since a time.
struct JobCounts {
    int64_t pending = 0, held = 0, processing = 0;
    int64_t completed_since = 0, failed_since = 0;

    // One row of an engine's count by state; both engines ask for these five only.
    void set(JobState s, int64_t n) {
        int64_t* field = s == JobState::Pending      ? &pending
                         : s == JobState::Held       ? &held
                         : s == JobState::Processing ? &processing
                         : s == JobState::Completed  ? &completed_since
                                                     : &failed_since;
        *field = n;
    }
};

// How many jobs the store holds in each state, and its size on disk.
struct StoreCensus {
    int64_t jobs[kJobStateCount] = {};
    int64_t bytes = 0;
};

class JobStore {
public:
    virtual ~JobStore() = default;

    // Adds a pending job. With a key already known the existing job is returned and
    // `*created` is false: a resubmission never makes a second card.
    virtual bool add(Job* job, bool* created, std::string* why) = 0;

    // With `content` the dump and picture are loaded and checked against their sums; a
    // mismatch is reported in `why` and the job is not returned.
    virtual std::optional<Job> get(int64_t id, bool content = false, std::string* why = nullptr) = 0;
    virtual std::vector<Job> list(const JobFilter& f) = 0;
    virtual std::vector<Job> in_state(JobState s) = 0;
    // Completed and failed jobs count from `since_ms` (wall clock) on.
    virtual JobCounts count(int64_t since_ms) = 0;
    // False when the store does not answer (not open, or its file or server failed).
    virtual bool census(StoreCensus* c) = 0;
    // The jobs this station left part-done on its units, for them to take up again: those
    // it left running, and those held because it was gone while their cards were in its
    // units (both processing again, for the restart rule to finish); and those held when
    // their unit was lost, still held until that unit answers. Nothing when the store
    // cannot tell, which is not the same as none.
    virtual std::optional<std::vector<Job>> take_back_unfinished() = 0;

    // Takes the oldest pending job this unit may run, marks it processing on the unit.
    // A job whose content fails its check is failed with that reason, and the next taken.
    virtual std::optional<Job> claim_next(const std::string& unit) = 0;

    // With `card_serial` the job's card is named in the same transaction, so that a job
    // cut short later still knows which card in its unit is its own.
    virtual bool record_step(int64_t id, const StepRecord& r, uint32_t card_serial = 0) = 0;
    // `hold`: why the job waits, when it ends held.
    virtual bool finish(int64_t id, JobState end, const std::string& reason, const CardFacts& card,
                        HoldCause hold = HoldCause::Undecided) = 0;
    virtual bool set_state(int64_t id, JobState s, const std::string& reason,
                           HoldCause hold = HoldCause::Undecided) = 0;
    // Takes up a job held when this unit was lost, marking it processing again; false when
    // it is no longer held for that (the operator failed or released it meanwhile).
    virtual bool take_held(int64_t id, const std::string& unit) = 0;
    // Back to the queue as if new, for any unit: its steps and card are forgotten. Only for
    // a job none of whose content reached a card.
    virtual bool start_over(int64_t id, const std::string& reason) = 0;

    // Applies an operator's request atomically against the job's present state.
    virtual ActionResult apply(int64_t id, JobAction a, const std::string& reason) = 0;

    // Retention, one batch of at most `batch` jobs each, as a short write of its own: how
    // many were touched, or -1 when the store failed. Only ended jobs (completed, failed,
    // canceled) are touched, and touching one twice changes nothing.
    // Removes the jobs that ended before `ended_before_ms`, with their steps.
    virtual int64_t remove_ended(int64_t ended_before_ms, int batch) = 0;
    // Drops the card image and picture of jobs that ended before `ended_before_ms`, keeping
    // the record and the sums; the job is marked as dropped at `now_ms`.
    virtual int64_t drop_images(int64_t ended_before_ms, int64_t now_ms, int batch) = 0;

    // Whether the jobs can be read and written now; false with the reason. A store on
    // the station's own disk always can.
    virtual bool reachable(std::string* /*why*/) { return true; }
};

}  // namespace vornstation

#endif
