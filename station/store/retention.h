// How long the station keeps what it has finished: the job's record for `keep_jobs_days`,
// its card image and picture (the bulk of it) for `keep_images_days`. The sweep removes
// the rest in small batches, so that no write of a running card waits long behind it.
#ifndef VORN_STATION_RETENTION_H
#define VORN_STATION_RETENTION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "station/store/job_store.h"
#include "station/store/periodic_thread.h"

namespace vornstation {

constexpr int kDefaultKeepJobsDays = 90;
constexpr int kDefaultKeepImagesDays = 7;
// Ten years: beyond that a value is a typo (milliseconds, a year), not a policy.
constexpr int kMostKeepDays = 3650;
constexpr int64_t kMsPerDay = 24LL * 60 * 60 * 1000;

// The jobs a sweep may touch: those that ended, whichever way. Both engines' statements
// and their partial index say it in these words.
constexpr char kEndedStates[] = "state IN ('completed', 'failed', 'canceled')";

// Wide enough to hold whatever a config file says, so that the check sees it unclipped.
struct Retention {
    int64_t keep_jobs_days = kDefaultKeepJobsDays;
    int64_t keep_images_days = kDefaultKeepImagesDays;
};

// False with the reason, naming the setting, when a value is out of range: jobs kept 1
// to kMostKeepDays days, their images 0 (dropped at the next sweep) up to as long as the job.
// The station checks once the file and the command line are both read.
bool check_retention(const Retention& r, std::string* why);

struct SweepTally {
    int64_t removed = 0;  // jobs removed, with their steps
    int64_t dropped = 0;  // jobs whose card image and picture were dropped
    bool ok = true;       // false: the store failed; what is left waits for the next sweep
};

constexpr int kSweepBatch = 500;
// Enough batches for a year of a busy station; a larger backlog goes on at the next sweep.
constexpr int kMostSweepBatches = 2000;

// One sweep as of `now_ms`: images of jobs ended more than keep_images_days ago are
// dropped, jobs ended more than keep_jobs_days ago removed. Each batch is its own short
// write; running it twice, or on two stations of a fleet at once, does no harm.
SweepTally sweep_store(JobStore& store, const Retention& r, int64_t now_ms, int batch = kSweepBatch);

// The station's own timer: a sweep at start, then one every `every`, as of `clock()`.
class RetentionTimer {
public:
    using Clock = std::function<int64_t()>;
    using Report = std::function<void(const SweepTally&)>;
    static constexpr std::chrono::milliseconds kEvery = std::chrono::hours(1);

    RetentionTimer(JobStore& store, Retention r, Clock clock, Report report, std::chrono::milliseconds every = kEvery);
    ~RetentionTimer() { stop(); }
    RetentionTimer(const RetentionTimer&) = delete;
    RetentionTimer& operator=(const RetentionTimer&) = delete;

    void start();
    void stop() { thread_.stop(); }

private:
    void sweep();

    JobStore& store_;
    const Retention retention_;
    const Clock clock_;
    const Report report_;
    const std::chrono::milliseconds every_;
    PeriodicThread thread_;
};

}  // namespace vornstation

#endif
