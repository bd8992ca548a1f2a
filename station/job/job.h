// A card job as the station keeps it, and the state changes an operator may ask for.
#ifndef VORN_STATION_JOB_H
#define VORN_STATION_JOB_H

#include <cstdint>
#include <string>
#include <vector>

#include "station/job/card_terms.h"

namespace vornstation {

enum class JobState { Pending, Held, Processing, Completed, Failed, Canceled };
constexpr int kJobStateCount = 6;
const char* state_name(JobState s);
bool state_from_name(const std::string& name, JobState* s);

// Why a held job waits, which says what takes it up again.
enum class HoldCause {
    Operator,   // held by the operator: a release takes it up
    UnitLost,   // its unit stopped answering mid-job: the unit takes it up once it answers
    CardLeft,   // its card left the unit once the write had begun: it may be issued, so
                // nothing but the operator failing it ends the job
    Undecided,  // the card in the unit does not tell how far the job got
};
const char* hold_cause_name(HoldCause c);
// An unknown name (a store from before causes were kept) is Undecided: the operator decides.
HoldCause hold_cause_from_name(const std::string& name);

// Requests of the operator on a job; the pool's own moves (claim, finish) are not here.
// Fail ends a held job whose card was taken out; NewCard runs a held job again from the
// feed, which only a job whose first card was never written may do.
enum class JobAction { Cancel, Hold, Release, Delete, Fail, NewCard };
constexpr int kJobActionCount = 6;
const char* action_name(JobAction a);

enum class ActionVerdict {
    Apply,      // change the state (or remove the job) now
    AskWorker,  // a running job: the worker ends it at the next step boundary
    NotAllowed,
};
// The table of what each action does in each state.
ActionVerdict action_verdict(JobAction a, JobState s);
// The state an applied action leaves (Delete: none; the job goes).
JobState action_target(JobAction a);
struct Job;
// Why a held job may not take an action its state allows, from its cause and steps;
// nullptr when it may.
const char* held_refusal(JobAction a, const Job& job);
// The reason a failed job whose card was taken out is left with.
constexpr char kCardRemoved[] = "card removed";

struct StepRecord {
    Step step = Step::Feed;
    std::string detail;
    int64_t ms = 0;
    int64_t at_ms = 0;  // wall clock when it was recorded
};

struct Job {
    int64_t id = 0;
    std::string key;      // idempotency key, empty when none was given
    std::string target;   // unit name, empty for any
    std::string unit;     // unit that ran (or runs) it
    std::string station;  // on a fleet, the station of that unit; empty on a single desk
    JobState state = JobState::Pending;
    std::string reason;
    HoldCause hold = HoldCause::Undecided;  // while held
    JobContent content;
    std::string content_sum, picture_sum;  // SHA-256, hex
    std::vector<StepRecord> steps;
    CardFacts card;
    int64_t created_ms = 0, started_ms = 0, finished_ms = 0;
    // When retention dropped its card image and picture (the sums stay); 0 while kept.
    int64_t images_dropped_ms = 0;
};

bool step_done(const std::vector<StepRecord>& steps, Step s);
// The write begins once the interim step is recorded: from then on the job's card may
// hold its content, and no other card may be taken for it.
bool write_begun(const std::vector<StepRecord>& steps);
// The actions an operator may take on the job as it stands, in the order the page shows them.
std::vector<JobAction> actions_for(const Job& job);

}  // namespace vornstation

#endif
