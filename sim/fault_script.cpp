/*
 * Keeps faults in added order and counts each one down when it strikes, dropping it once its count
 * reaches zero. Request faults and take_first share take_if, which takes only the first fault that
 * matches. Reply damage instead takes, in one pass, at most one fault each of noise, bad check and
 * short length, and then drops every fault left at zero.
 */
#include "sim/fault_script.h"

#include <algorithm>

namespace vornsim {

namespace {
// Refusal strikes only request frames, so an enquiry still gets its answer; silence and power loss
// strike both.
bool hits_request(FaultKind k, bool enquiry) {
    switch (k) {
    case FaultKind::Silence:
    case FaultKind::PowerLoss: return true;
    case FaultKind::Refuse: return !enquiry;
    default: return false;
    }
}
}  // namespace

void FaultScript::add(const Fault& f) {
    if (f.count > 0) faults_.push_back(f);
}

bool FaultScript::take_for_request(bool enquiry, Fault* hit) {
    return take_if([enquiry](FaultKind k) { return hits_request(k, enquiry); }, hit);
}

bool FaultScript::take_first(FaultKind kind, Fault* hit) {
    return take_if([kind](FaultKind k) { return k == kind; }, hit);
}

bool FaultScript::take_if(const std::function<bool(FaultKind)>& applies, Fault* hit) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!applies(it->kind)) continue;
        *hit = *it;
        // The loop returns right after the erase, so the invalidated iterator is never used again.
        if (--it->count == 0) faults_.erase(it);
        return true;
    }
    return false;
}

ReplyDamage FaultScript::take_reply_damage() {
    ReplyDamage d;
    bool noise = false, check = false, length = false;
    // Only the first fault of each damage kind counts down per reply: with noise faults of counts
    // 1 and 2, the first reply uses the first fault, and the next reply uses the second.
    for (Fault& f : faults_) {
        if (f.kind == FaultKind::Noise && !noise) {
            noise = true;
            d.noise = f.length;
            d.noise_byte = f.byte;
        } else if (f.kind == FaultKind::BadCheck && !check) {
            check = true;
            d.bad_check = true;
        } else if (f.kind == FaultKind::ShortLength && !length) {
            length = true;
            // A negative length is taken as 0.
            d.short_length = std::max(f.length, 0);
        } else {
            continue;
        }
        --f.count;
    }
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(), [](const Fault& f) { return f.count <= 0; }),
                  faults_.end());
    return d;
}

}  // namespace vornsim
