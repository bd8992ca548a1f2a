#include "station/pool/restart_rule.h"

namespace vornstation {

RestartDecision decide_restart(const std::vector<StepRecord>& steps, CardFinding finding, const std::string& detail) {
    RestartDecision d;
    if (step_done(steps, Step::Eject)) {
        d.kind = RestartDecision::Complete;
        return d;
    }
    const auto hold = [&](const char* why, HoldCause cause = HoldCause::Undecided) {
        d.kind = RestartDecision::Hold;
        d.cause = cause;
        d.reason = std::string(why) + (detail.empty() ? "" : " (" + detail + ")");
        return d;
    };
    const auto resume = [&](Step from) {
        d.kind = RestartDecision::Resume;
        d.from = from;
        return d;
    };
    switch (finding) {
    case CardFinding::HoldsJob:
        // The write is done and checked by the inspection; what is left is the picture
        // and the eject.
        return resume(step_done(steps, Step::Print) ? Step::Eject : Step::Print);
    case CardFinding::JobCardUnfinished:
        // Only this job's content was ever being written on its card: the write step
        // recovers the card from it and completes it.
        return resume(Step::Write);
    case CardFinding::Unissued:
        // Once the job's card was written, an unissued card in the unit is another one:
        // the job's card has left it, perhaps issued. Going on would write a second card.
        if (step_done(steps, Step::Write))
            return hold("restart: the job's written card is no longer in the unit, another card is",
                        HoldCause::CardLeft);
        // Nothing of the job reached this card: classify it again and go on.
        return resume(Step::Header);
    case CardFinding::UnissuedOther:
        // The write begins once the interim step is recorded: from then on the job's own
        // card, gone from the unit, may hold its content, and writing this one would make two.
        if (write_begun(steps))
            return hold("restart: the job's card, its write begun, is no longer in the unit, another card is",
                        HoldCause::CardLeft);
        return resume(Step::Header);  // its first card left with an interim mark at most
    case CardFinding::NoCard:
        if (steps.empty()) {
            d.kind = RestartDecision::Requeue;  // the feed never completed
            return d;
        }
        // Its card left before the write began: nothing of the job is on any card, so it
        // starts again with a new one.
        if (!write_begun(steps)) return resume(Step::Feed);
        // Written and printed, only the eject was left: the card is out, issued as the job
        // asked (the library's own take-up says the same). A hold here could only be failed.
        if (step_done(steps, Step::Write) && step_done(steps, Step::Print)) {
            d.kind = RestartDecision::Complete;
            return d;
        }
        return hold("restart: no card in the unit, the job's card may have left it", HoldCause::CardLeft);
    case CardFinding::HoldsOther: return hold("restart: the card in the unit holds other content");
    case CardFinding::Unknown: break;
    }
    return hold("restart: the unit could not tell what the card holds");
}

}  // namespace vornstation
