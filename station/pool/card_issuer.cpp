/*
 * Turns each finding about the card at a unit's antenna into the short words shown for it.
 */
#include "station/pool/card_issuer.h"

namespace vornstation {

const char* finding_name(CardFinding f) {
    switch (f) {
    case CardFinding::NoCard: return "no card";
    case CardFinding::Unissued: return "unissued card";
    case CardFinding::UnissuedOther: return "another unissued card than the job's";
    case CardFinding::HoldsJob: return "card holds this job's content";
    case CardFinding::JobCardUnfinished: return "the job's card, its write unfinished";
    case CardFinding::HoldsOther: return "card holds other content";
    // Unknown leaves the switch for the answer after it, which also catches any value the cases do
    // not name.
    case CardFinding::Unknown: break;
    }
    return "unit could not tell";
}

}  // namespace vornstation
