// Counter operations without any block write: voiding a card and the client's direct
// counter step.
#include "card/card_limits.h"
#include "card/card_steps.h"
#include "contract/card_layout.h"
#include "core/daemon.h"

using namespace cardlay;

namespace {
bool is_void(uint16_t c) { return (c & 1u) != 0; }
}  // namespace

// Makes counter C odd. A counter at 0 cannot step, and one already odd is void.
int ICCDAEMON::atom_voidcard() {
    int r = _rfid_readheader(true);
    if (r != 0) return r;
    if (svorn->countc == 0 || is_void(svorn->countc)) return cardops::fail(*this, RET_VOID);
    for (int step = 0; step < cardlim::kVoidSteps; ++step) {
        r = _rfid_count(kCountC);
        if (r != 0) return r;
        r = _rfid_readheader(true);
        if (r != 0) return r;
        if (is_void(svorn->countc)) {
            svorn->ret = RET_OK;
            svorn->retsub = 0;
            return 0;
        }
    }
    return cardops::fail(*this, RET_VOID);
}

int ICCDAEMON::cmd_rfid_count() {
    const int r = _rfid_count(static_cast<int>(svorn->param & kCountIndexMask));
    if (r != 0) return r;
    return _rfid_readheader(true);
}
