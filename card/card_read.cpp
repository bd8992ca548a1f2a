// Card reads: the header read that takes up and classifies the card at the antenna,
// the multi-page data reads, and the feed of a new card.
#include <cstring>

#include "card/card_class.h"
#include "card/card_limits.h"
#include "card/card_steps.h"
#include "contract/card_layout.h"
#include "core/daemon.h"

using namespace cardlay;

namespace {

constexpr uint32_t kAllDataPages = (1u << kDataPages) - 1;

}  // namespace

// Pages whose bit is set in mask (bit i: page i + 1), each tried up to the attempt
// limit in a row with an antenna adjustment before every retry. The cancel request is
// polled after every page position, read or skipped.
int ICCDAEMON::read_pages(ICCDAEMON& d, uint32_t mask) {
    VORNSHM* b = d.block();
    int failures = 0;
    for (int index = 0; index < kDataPages;) {
        if ((mask & (1u << index)) != 0) {
            const int r = d._rfid_readdata(index);
            if (r != 0) {
                if (failures >= cardlim::kPageReadAttempts - 1) return r;
                ++failures;
                d._rfid_adjust(false);  // its outcome shows in the next attempt
                if (d.iscancelled()) return cardops::fail(d, RET_CANCELLED);
                continue;
            }
            b->retsub = static_cast<uint8_t>(index + 1);
            failures = 0;
        }
        if (d.iscancelled()) return cardops::fail(d, RET_CANCELLED);
        ++index;
    }
    return 0;
}

int ICCDAEMON::atom_readheader() {
    int r = _rfid_adjust(true);
    if (r != 0) return r;
    r = _rfid_readheader(false);
    if (r != 0) return r;
    svorn->reslen = 0;
    const cardclass::CardClass cls = cardclass::classify_page0(card.cardbuf);
    if (cls == cardclass::CardClass::Inconsistent) return cardops::fail(*this, RET_BADHEADER);
    if (cls == cardclass::CardClass::Blank || cls == cardclass::CardClass::Interim) {
        // An unissued card has no header of the client's: report and keep zeros.
        std::memset(card.cardbuf + kHeaderWriteAt, 0, kHeaderWriteBytes);
        std::memset(svorn->apptag, 0, sizeof svorn->apptag);
        svorn->appgen = 0;
        svorn->ret = cardclass::class_result(cls);
        svorn->retsub = 0;
    }
    std::memcpy(svorn->resdata, card.cardbuf + kHeaderWriteAt, kHeaderWriteBytes);
    svorn->reslen = kHeaderWriteBytes;
    return 0;
}

int ICCDAEMON::atom_readall() {
    const int r = _rfid_adjust(false);
    if (r != 0) return r;
    clearcancelflag();
    svorn->ret = RET_READING;
    return read_pages(*this, kAllDataPages);
}

int ICCDAEMON::atom_readselect() {
    const uint32_t mask = svorn->param & kAllDataPages;
    clearcancelflag();
    int r = _rfid_adjust(false);
    if (r != 0) return r;
    svorn->ret = RET_READING;
    r = read_pages(*this, mask);
    _rfid_carrier_off();  // leaves ret and retsub as they are
    return r;
}

int ICCDAEMON::atom_feednew() {
    const int r = cmd_prt_feed();
    if (r != 0) return r;
    return atom_readheader();
}
