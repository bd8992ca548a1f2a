// A card job as the station keeps it, and the state changes an operator may ask for.
#ifndef VORN_STATION_JOB_H
#define VORN_STATION_JOB_H

#include <cstdint>
#include <string>
#include <vector>

#include "station/card_issuer.h"

namespace vornstation {

enum class JobState { Pending, Held, Processing, Completed, Failed, Canceled };
const char* state_name(JobState s);
bool state_from_name(const std::string& name, JobState* s);

// Requests of the operator on a job; the pool's own moves (claim, finish) are not here.
enum class JobAction { Cancel, Hold, Release, Delete };

enum class ActionVerdict {
    Apply,        // change the state (or remove the job) now
    AskWorker,    // a running job: the worker ends it at the next step boundary
    NotAllowed,
};
// The table of what each action does in each state.
ActionVerdict action_verdict(JobAction a, JobState s);
// The state an applied action leaves (Delete: none; the job goes).
JobState action_target(JobAction a);

struct StepRecord {
    Step step = Step::Feed;
    std::string detail;
    int64_t ms = 0;
    int64_t at_ms = 0;  // wall clock when it was recorded
};

struct Job {
    int64_t id = 0;
    std::string key;     // idempotency key, empty when none was given
    std::string target;  // unit name, empty for any
    std::string unit;    // unit that ran (or runs) it
    JobState state = JobState::Pending;
    std::string reason;
    JobContent content;
    std::string content_sum, picture_sum;  // SHA-256, hex
    std::vector<StepRecord> steps;
    CardFacts card;
    int64_t created_ms = 0, started_ms = 0, finished_ms = 0;
};

// The first step not yet recorded done.
Step next_step(const std::vector<StepRecord>& steps);
bool step_done(const std::vector<StepRecord>& steps, Step s);

}  // namespace vornstation

#endif
