// Faults as data: a list of faults, each hitting the next N events it applies to.
// Kinds that act on a request frame or an enquiry (silence, refusal, power loss) are
// taken in the order they were added; reply damage (noise, bad check, short length)
// is taken from every active fault of those kinds at once.
#ifndef VORNSIM_FAULT_SCRIPT_H
#define VORNSIM_FAULT_SCRIPT_H

#include <deque>
#include <functional>

#include "sim/reply.h"
#include "sim/unit.h"

namespace vornsim {

class FaultScript {
public:
    // Faults with a count below 1 are ignored.
    void add(const Fault& f);
    void clear() { faults_.clear(); }
    bool empty() const { return faults_.empty(); }

    // The fault that hits a request frame (enquiry = false) or an enquiry, if any; it
    // is counted down. Reply damage never hits here.
    bool take_for_request(bool enquiry, Fault* hit);
    // Damage for the next reply, with the faults used counted down.
    ReplyDamage take_reply_damage();
    // The first active fault of a kind that acts on its own (stall, late or duplicated
    // reply), counted down; false when there is none.
    bool take_first(FaultKind kind, Fault* hit);

private:
    bool take_if(const std::function<bool(FaultKind)>& applies, Fault* hit);

    std::deque<Fault> faults_;
};

}  // namespace vornsim

#endif
