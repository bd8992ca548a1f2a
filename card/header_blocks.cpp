// Header block routines: read page 0 with its issuer and counter checks, write blocks
// 8 and 9 from the image, and read them back.
#include <cstring>

#include "card/card_class.h"
#include "card/card_marks.h"
#include "card/generation.h"
#include "contract/byte_order.h"
#include "contract/card_layout.h"
#include "core/daemon.h"
#include "link/reader_codes.h"

using namespace cardlay;

int ICCDAEMON::_rfid_readheader(bool noimage) {
    const int r = _rfid_read(0);
    if (r != 0) return r;
    const unsigned char* page = svorn->resdata + rwans::READ_DATA_AT;
    // A page whose issuer block differs from the mark ends the read before any counter is stored.
    if (std::memcmp(page + kIssuerAt, cardmark::kIssuer, kBlockBytes) != 0) {
        svorn->ret = RET_BADHEADER;
        svorn->retsub = 0;
        return -1;
    }
    // Counters are taken big-endian and stored in the command block before the verdict, so a
    // caller sees them even when the read fails.
    svorn->counta = vornbytes::get_be16(page + kCounterAt);
    svorn->countb = vornbytes::get_be16(page + kCounterAt + 2);
    svorn->countc = vornbytes::get_be16(page + kCounterAt + 4);
    svorn->countd = vornbytes::get_be16(page + kCounterAt + 6);
    svorn->cardconf = vornbytes::get_be32(page + kConfAt);
    const cardclass::CounterVerdict v = cardclass::judge_counters(svorn->counta, svorn->countb, svorn->countc);
    // A warning verdict sets ret but still returns 0, which leaves the warning for the client;
    // only a failing verdict also returns -1.
    if (v.ret != RET_OK) {
        svorn->ret = v.ret;
        svorn->retsub = 0;
    }
    if (v.fails) return -1;
    // With noimage set, the image and the client's copies stay untouched, so a counter re-read
    // keeps data the client has set.
    if (!noimage) {
        std::memcpy(svorn->apptag, page + kAppAt, kBlockBytes);
        svorn->appgen = cardgen::load(page + kGenAt);
        std::memcpy(card.cardbuf, page, kPageBytes);
        std::memcpy(svorn->carddata, card.cardbuf + kDataAt, kPage0DataBytes);
    }
    return 0;
}

int ICCDAEMON::_rfid_verifyheader() {
    int r = _rfid_adjust(false);
    if (r != 0) return r;
    r = _rfid_read(0);
    if (r != 0) return r;
    const unsigned char* page = svorn->resdata + rwans::READ_DATA_AT;
    // Only the header write area is compared; the counters elsewhere in page 0 may differ.
    const bool same = std::memcmp(page + kHeaderWriteAt, card.cardbuf + kHeaderWriteAt, kHeaderWriteBytes) == 0;
    svorn->reslen = 0;
    if (same) return 0;
    svorn->ret = RET_VERIFY;
    svorn->retsub = 0;
    return -1;
}

int ICCDAEMON::_rfid_writeheader() {
    // Block 8 goes first, so a failure on block 9 returns with block 8 already written.
    const int r = _rfid_write_oneline(kAppBlock, card.cardbuf + kAppAt);
    if (r != 0) return r;
    return _rfid_write_oneline(kGenBlock, card.cardbuf + kGenAt);
}
