// What the station needs of one unit: issue a card for a job, say what the card at the
// antenna holds (for the restart rule), report the unit's status and reset it. The pool
// only talks to a unit through this, so the way a card is issued can change without it.
#ifndef VORN_STATION_CARD_ISSUER_H
#define VORN_STATION_CARD_ISSUER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "station/job/card_terms.h"

namespace vornstation {

// Progress within a step runs up to this.
constexpr int kFullPercent = 100;

struct StepOutcome {
    Step step = Step::Feed;
    std::string detail;   // what the unit said, in words
    int64_t ms = 0;       // how long the step took
    uint32_t serial = 0;  // the card the job works on, 0 before one was taken
};

// UnitLost: the unit stopped answering mid-job, so what the card holds is not known.
// NoCards: the hopper ran out before a card of the job was fed; nothing of it reached a card.
enum class IssueEnd { Completed, Failed, Canceled, UnitLost, NoCards };
constexpr char kHopperRanOut[] = "the hopper ran out before a card was fed";  // NoCards' reason

struct IssueOutcome {
    IssueEnd end = IssueEnd::Failed;
    std::string reason;
    CardFacts card;
};

// What the card at the antenna shows, measured against a job's content. JobCardUnfinished:
// the job's own card (its serial), with a write of it stopped half-way. UnissuedOther: an
// unissued card that is not the one the job has taken.
enum class CardFinding { NoCard, Unissued, UnissuedOther, HoldsJob, JobCardUnfinished, HoldsOther, Unknown };
const char* finding_name(CardFinding f);

struct UnitState {
    bool alive = false;
    bool empty = false;  // hopper empty
    bool card_inside = false;
    std::string why;  // in words when the unit cannot take a job
};

class CardIssuer {
public:
    // Called once a step has completed; the next unit command is sent only after it
    // returned, so whatever it records is on disk before the unit moves on.
    using StepDone = std::function<void(const StepOutcome&)>;
    // Progress within a step, 0..kFullPercent.
    using StepProgress = std::function<void(Step, int)>;

    virtual ~CardIssuer() = default;
    // Runs the steps from `from` to the eject. A job resumed after a restart starts
    // past the steps its record shows done.
    virtual IssueOutcome issue(const JobContent& job, Step from, const StepDone& done, const StepProgress& progress,
                               const std::atomic<bool>& cancel) = 0;
    // `job_serial`: the card the job was taken on, 0 when its record names none.
    virtual CardFinding inspect(const JobContent& job, uint32_t job_serial, std::string* detail) = 0;
    virtual UnitState status() = 0;
    // Initialises the unit and closes it; false with the reason.
    virtual bool reset(std::string* why) = 0;
};

}  // namespace vornstation

#endif
