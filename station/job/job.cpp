/*
 * Names steps, job states, hold causes and actions, and decides which operator actions a job
 * allows. Names are found by position, so each name array must follow its enum's declaration
 * order. action_verdict reads a fixed table of action by state; held_refusal then narrows what a
 * held job may do from its hold cause and recorded steps, and actions_for applies both in the
 * page's order.
 */
#include "station/job/job.h"

#include <array>

namespace vornstation {

namespace {

constexpr std::array<const char*, kStepCount> kStepNames = {"feed",   "header", "interim", "write",
                                                            "verify", "print",  "eject"};
constexpr std::array<const char*, kJobStateCount> kStateNames = {"pending",   "held",   "processing",
                                                                 "completed", "failed", "canceled"};

// Linear scan; on a match the index becomes the enum value, and on no match *out is left as it
// was.
template <typename E, size_t N>
bool lookup(const std::array<const char*, N>& names, const std::string& name, E* out) {
    for (size_t i = 0; i < N; ++i)
        if (name == names[i]) {
            *out = static_cast<E>(i);
            return true;
        }
    return false;
}

constexpr std::array<const char*, 4> kHoldCauseNames = {"operator", "unit-lost", "card-left", "undecided"};
constexpr std::array<const char*, kJobActionCount> kActionNames = {"cancel", "hold", "release",
                                                                   "delete", "fail", "new-card"};
// The order the page shows a job's actions in: the ones that take it on first.
constexpr JobAction kShownActions[] = {JobAction::Release, JobAction::NewCard, JobAction::Hold,
                                       JobAction::Cancel,  JobAction::Fail,    JobAction::Delete};

constexpr ActionVerdict A = ActionVerdict::Apply, W = ActionVerdict::AskWorker, X = ActionVerdict::NotAllowed;
// Rows: the actions in declaration order. Columns: the states in declaration order.
constexpr ActionVerdict kVerdicts[kJobActionCount][kJobStateCount] = {
    //  pending held processing completed failed canceled
    {A, A, W, X, X, X},  // cancel
    {A, X, X, X, X, X},  // hold
    {X, A, X, X, X, X},  // release
    {A, A, X, A, A, A},  // delete: anything that is not running
    {X, A, X, X, X, X},  // fail: a held job whose card was taken out
    {X, A, X, X, X, X},  // new card: a held job never written
};

}  // namespace

const char* step_name(Step s) { return kStepNames[static_cast<size_t>(s)]; }
bool step_from_name(const std::string& name, Step* s) { return lookup(kStepNames, name, s); }
const char* state_name(JobState s) { return kStateNames[static_cast<size_t>(s)]; }
bool state_from_name(const std::string& name, JobState* s) { return lookup(kStateNames, name, s); }

const char* hold_cause_name(HoldCause c) { return kHoldCauseNames[static_cast<size_t>(c)]; }
HoldCause hold_cause_from_name(const std::string& name) {
    // An unknown name keeps this default, because lookup writes nothing when it finds no match.
    HoldCause c = HoldCause::Undecided;
    lookup(kHoldCauseNames, name, &c);
    return c;
}
const char* action_name(JobAction a) { return kActionNames[static_cast<size_t>(a)]; }

// Example: Cancel on a Processing job reads row 0, column 2, which is AskWorker.
ActionVerdict action_verdict(JobAction a, JobState s) { return kVerdicts[static_cast<int>(a)][static_cast<int>(s)]; }

JobState action_target(JobAction a) {
    switch (a) {
    case JobAction::Hold: return JobState::Held;
    case JobAction::Release:
    case JobAction::NewCard: return JobState::Pending;
    case JobAction::Fail: return JobState::Failed;
    // Cancel and Delete both land here; for Delete the header says no state is left.
    default: return JobState::Canceled;
    }
}

const char* held_refusal(JobAction a, const Job& job) {
    if (a == JobAction::Release && job.hold == HoldCause::CardLeft)
        return "the job's card left the unit once its write had begun and cannot be resumed; "
               "fail it as \"card removed\"";
    // Checked before the empty-steps case, so a job with Interim recorded is refused a new card
    // whatever its hold cause.
    if (a == JobAction::NewCard && write_begun(job.steps))
        return "the job's first card was written (its write had begun): a new card would make a second one";
    // Without a card taken there is nothing to replace or to have been removed.
    if (a == JobAction::NewCard && job.steps.empty()) return "no card was taken for the job yet: release it";
    if (a == JobAction::Fail && job.hold == HoldCause::Operator) return "the operator held the job: cancel it instead";
    return nullptr;
}

std::vector<JobAction> actions_for(const Job& job) {
    std::vector<JobAction> out;
    for (JobAction a : kShownActions) {
        if (action_verdict(a, job.state) == ActionVerdict::NotAllowed) continue;
        // Only held jobs get this second filter. Example: held by the operator with no steps gives
        // release, cancel, delete; new card and fail are refused, and hold is not allowed.
        if (job.state == JobState::Held && held_refusal(a, job)) continue;
        out.push_back(a);
    }
    return out;
}

// Interim recorded marks the write as begun, whatever other steps are recorded.
bool write_begun(const std::vector<StepRecord>& steps) { return step_done(steps, Step::Interim); }

bool step_done(const std::vector<StepRecord>& steps, Step s) {
    for (const auto& r : steps)
        if (r.step == s) return true;
    return false;
}

}  // namespace vornstation
