// What to do at start with a job the store shows as running: the card in its unit, not
// the job's record alone, says how far it got, so that no card is issued twice.
#ifndef VORN_STATION_RESTART_RULE_H
#define VORN_STATION_RESTART_RULE_H

#include <string>
#include <vector>

#include "station/job/job.h"
#include "station/pool/card_issuer.h"

namespace vornstation {

struct RestartDecision {
    enum Kind { Complete, Resume, Requeue, Hold } kind = Hold;
    Step from = Step::Feed;                  // for Resume
    std::string reason;                      // for Hold
    HoldCause cause = HoldCause::Undecided;  // for Hold
};

RestartDecision decide_restart(const std::vector<StepRecord>& steps, CardFinding finding, const std::string& detail);

}  // namespace vornstation

#endif
