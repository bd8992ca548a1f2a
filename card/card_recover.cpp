// Card repair: rebuild a card whose write did not complete, bring its counters back in
// step, and carry a predecessor's content over to a new card.
#include "card/card_limits.h"
#include "card/card_steps.h"
#include "card/generation.h"
#include "contract/card_layout.h"
#include "core/daemon.h"

using namespace cardlay;

namespace {

// A recovery steps counters B and C; it refuses counters it cannot bring in step.
int check_recoverable(ICCDAEMON& d) {
    const VORNSHM* b = d.block();
    if (b->counta > b->countb || b->counta == 0 || b->countb == 0 || b->countc == 0)
        return cardops::fail(d, RET_COUNTERS);
    if (b->countb - b->counta > cardlim::kMaxCounterGap) return cardops::fail(d, RET_COUNTERS);
    return 0;
}

// Every data block from the command block, read back; then the header.
const cardops::PassRules kRecoverPasses = {cardlim::kModeAll, true, true, false, false};
const cardops::PassRules kInheritPasses = {cardlim::kModeAll, true, false, false, false};

}  // namespace

// Steps counter B until it meets counter A, reading the counters back after each step.
// A card that takes the step without the gap shrinking ends it with 0x94.
int ICCDAEMON::close_gap(ICCDAEMON& d) {
    VORNSHM* b = d.block();
    const int limit = (b->countb - b->counta) + cardlim::kGapStepMargin;
    for (int step = 0; b->counta != b->countb; ++step) {
        if (step >= limit) return cardops::fail(d, RET_COUNTERS);
        int r = d._rfid_count(kCountB);
        if (r != 0) return r;
        r = d._rfid_readheader(true);
        if (r != 0) return r;
    }
    return 0;
}

// Steps counters only once the content is in place, so a recovery that fails before
// here leaves them as they were and can be repeated.
int ICCDAEMON::finish_recovery(ICCDAEMON& d) {
    int r = close_gap(d);
    if (r != 0) return r;
    if ((d.block()->countc & 1u) != 0) {
        r = d._rfid_count(kCountC);
        if (r != 0) return r;
    }
    return d._rfid_readheader(false);
}

int ICCDAEMON::atom_recovercard() {
    int r = _rfid_adjust(false);
    if (r != 0) return r;
    r = _rfid_readheader(true);
    if (r != 0) return r;
    r = check_recoverable(*this);
    if (r != 0) return r;
    r = data_passes(*this, kRecoverPasses, 0, 0);
    if (r != 0) return r;
    cardops::compose_header(card, *svorn, true, kGenRecovered);
    r = write_header(*this, 1);
    if (r != 0) return r;
    return finish_recovery(*this);
}

int ICCDAEMON::atom_recovercounter() {
    int r = _rfid_readheader(true);
    if (r != 0) return r;
    r = check_recoverable(*this);
    if (r != 0) return r;
    return finish_recovery(*this);
}

// Counters are left alone: an interrupted inheritance leaves no unfinished-write mark.
int ICCDAEMON::atom_inheritcard() {
    int r = _rfid_adjust(false);
    if (r != 0) return r;
    r = _rfid_readheader(true);
    if (r != 0) return r;
    r = data_passes(*this, kInheritPasses, 0, 0);
    if (r != 0) return r;
    cardops::compose_header(card, *svorn, true, cardgen::inherited(svorn->appgen));
    r = write_header(*this, cardlim::kHeaderWriteAttempts);
    if (r != 0) return r;
    return _rfid_readheader(false);
}
