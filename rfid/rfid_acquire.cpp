// Acquisition of the card at the antenna: reader reset, card positioned by the
// printer, carrier on, request and select with the card's tag key.
#include <cstdio>

#include "contract/byte_order.h"
#include "core/daemon.h"
#include "link/icprcore.h"
#include "link/reader_codes.h"
#include "rfid/rfid_limits.h"

namespace {

using namespace rfidlim;

// Brings the card to the antenna with the printer's adjust command. After a failed
// attempt the card is fed to the antenna, and a reader whose carrier dropped is
// switched on again.
int position_card(ICCDAEMON& d, CardImage& card) {
    VORNSHM* b = d.block();
    for (int attempt = 1;; ++attempt) {
        const int r = d.cmd_prt_adjust();
        if (r == 0) return 0;
        if (attempt >= kPositionAttempts) return r;
        card.needfeedforantenna = true;
        if (d.cmd_rfid_stat() == 0) {
            std::fputs(kLogClear, stderr);
        } else if ((b->resdata[1] & rwdetail::CARRIER) != 0) {
            const int c = d.cmd_rfid_carrier_on();
            if (c != 0) {
                std::fputs(kLogCarrierError, stderr);
                return c;
            }
        }
        icprCore::sleep(kPositionRetryMs);
    }
}

int carrier_on(ICCDAEMON& d) {
    for (int attempt = 1;; ++attempt) {
        const int r = d.cmd_rfid_carrier_on();
        if (r == 0) return 0;
        std::fputs(kLogCarrierError, stderr);
        if (attempt >= kCarrierAttempts) return r;
        icprCore::sleep(kCarrierRetryMs);
    }
}

}  // namespace

// Request and select share one attempt count. With newcard false only the card whose
// serial is stored will do; another card ends the acquisition at once.
int ICCDAEMON::request_and_select(ICCDAEMON& d, bool newcard) {
    VORNSHM* b = d.block();
    for (int attempt = 1;; ++attempt) {
        int r = d._rfid_req(newcard);
        if (r != 0) {
            std::fputs(kLogReqError, stderr);
        } else if (!newcard && b->serialno != vornbytes::get_be32(b->resdata + rwans::REQ_SERIAL_AT)) {
            b->ret = RET_OTHERCARD;
            b->retsub = 0;
            return -1;
        } else {
            r = d.cmd_rfid_sel();
            if (r == 0) return 0;
            std::fputs(kLogSelError, stderr);
        }
        if (attempt >= kAcquireAttempts) return r;
        icprCore::sleep(kAcquireRetryMs);
    }
}

int ICCDAEMON::_rfid_adjust(bool newcard) {
    std::fputs(kLogEnterAdjust, stderr);
    svorn->blockptr = kBlockptrUnknown;
    int r = cmd_rfid_reset();
    if (r != 0) return r;
    icprCore::sleep(kResetSettleMs);
    r = position_card(*this, card);
    if (r != 0) return r;
    card.needfeedforantenna = false;
    r = carrier_on(*this);
    if (r != 0) return r;
    return request_and_select(*this, newcard);
}

int ICCDAEMON::atom_adjustseqall() {
    card.needfeedforantenna = true;
    for (int attempt = 1;; ++attempt) {
        const int r = _rfid_adjust(true);
        if (r == 0) {
            card.needfeedforantenna = false;
            return 0;
        }
        if (attempt >= kAdjustSeqAttempts) return r;
        icprCore::sleep(kAdjustSeqRetryMs);
    }
}
