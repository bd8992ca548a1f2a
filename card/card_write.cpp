// Card writes: the full write with its begun and completed marks in counters A and B,
// and the interim marking of a blank card.
#include <cstring>

#include "card/block_range.h"
#include "card/card_class.h"
#include "card/card_limits.h"
#include "card/card_marks.h"
#include "card/card_steps.h"
#include "contract/card_layout.h"
#include "core/daemon.h"
#include "link/reader_codes.h"

using namespace cardlay;

// Steps counter B (gap) times, as the header read before measured the gap.
int ICCDAEMON::close_gap_counted(ICCDAEMON& d) {
    VORNSHM* b = d.block();
    if (b->counta >= b->countb) return 0;
    const int gap = b->countb - b->counta;
    // A gap no writes could have left stays, and the header read reports it (0x92).
    if (gap > cardlim::kMaxCounterGap) return 0;
    for (int i = 0; i < gap; ++i) {
        const int r = d._rfid_count(kCountB);
        if (r != 0) return r;
    }
    // Without this the block would still show the gap that was just closed.
    d._rfid_readheader(true);
    return 0;
}

// Steps 4 to the end of a card write, after the card was found again; the caller
// switches the carrier off whatever happens here.
int ICCDAEMON::write_card(ICCDAEMON& d, const cardrange::WriteRequest& w) {
    VORNSHM* b = d.block();
    int r = d._rfid_readheader(true);
    if (r != 0) return r;
    if (w.step_d) {
        r = d._rfid_count(kCountD);
        if (r != 0) return r;
    }
    // From here until counter B is stepped the card reads as an unfinished write.
    r = d._rfid_count(kCountA);
    if (r != 0) return r;
    if (d.iscancelled()) return cardops::fail(d, RET_CANCELLED);
    const cardops::PassRules rules = {w.every_block ? cardlim::kModeAll : cardlim::kModeChanged, !w.no_verify, false,
                                      true, true};
    r = data_passes(d, rules, w.start, w.count);
    if (r != 0) return r;
    cardops::compose_header(d.cardimage(), *b, w.client_gen, b->appgen);
    r = write_header(d, cardlim::kHeaderWriteAttempts);
    if (r != 0) return r;
    r = d._rfid_count(kCountB);
    if (r != 0) return r;
    d._rfid_readheader(true);  // counters for the client; a warning is the client's to see
    if (w.close_gap) return close_gap_counted(d);
    return 0;
}

int ICCDAEMON::atom_writeall() {
    const cardrange::WriteRequest w = cardrange::decode_write(svorn->param);
    clearcancelflag();
    const int r = _rfid_adjust(false);
    if (r != 0) return r;
    const int result = write_card(*this, w);
    _rfid_carrier_off();
    return result;
}

// Only a blank or interim card is marked: on an issued card the tag would replace the
// client's application block and leave a card that no header read accepts.
int ICCDAEMON::atom_createinterim() {
    int r = _rfid_adjust(false);
    if (r != 0) return r;
    r = _rfid_readheader(true);
    if (r != 0) return r;
    // The header read leaves page 0 in the reader's answer.
    unsigned char page[kPageBytes];
    std::memcpy(page, svorn->resdata + rwans::READ_DATA_AT, sizeof page);
    const cardclass::CardClass cls = cardclass::classify_page0(page);
    if (cls != cardclass::CardClass::Blank && cls != cardclass::CardClass::Interim)
        return cardops::fail(*this, RET_BADHEADER);
    for (int attempt = 0; attempt < cardlim::kInterimAttempts; ++attempt) {
        r = _rfid_write_oneline(kAppBlock, cardmark::kInterimTag);
        if (r != 0) return r;
        r = atom_readheader();
        if (r != 0) return r;
        if (svorn->ret == RET_INTERIM) return no_stray_writes(*this);
    }
    svorn->reslen = 0;
    return cardops::fail(*this, RET_VERIFY);
}
