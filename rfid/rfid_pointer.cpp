// The reader's block pointer. A write carries no address: it lands where the pointer
// stands, so the pointer has to be exactly at the wanted block before every write.
#include "contract/byte_order.h"
#include "core/daemon.h"
#include "link/reader_codes.h"
#include "rfid/rfid_limits.h"

namespace {

// Pointer commands answered 0x3A were carried out by the reader.
int accept_3a(VORNSHM* b, int r) {
    if (r != 0 && b->ret == RET_RW_3A) {
        b->ret = RET_OK;
        return 0;
    }
    return r;
}

}  // namespace

int ICCDAEMON::_rfid_ptst() { return accept_3a(svorn, send_reader(rwcmd::PTST)); }

bool ICCDAEMON::pointer_in_doubt(int r) const {
    return (r != 0 && svorn->ret == RET_NOANSWER) || unit.lasttransmissions() > 1;
}

// A move that got no answer or went out twice may have moved the pointer by any
// multiple of n; unless the reader names where it stands, it is unknown and the
// move has failed.
int ICCDAEMON::_rfid_ptmv(int n) {
    unsigned char p[2];
    vornbytes::put_be16(p, static_cast<uint16_t>(n));
    const int r = accept_3a(svorn, send_reader(rwcmd::PTMV, p, sizeof p));
    if (!pointer_in_doubt(r) || (r == 0 && svorn->resdata[0] == rwans::POINTER)) return r;
    svorn->blockptr = rfidlim::kBlockptrUnknown;
    if (r != 0) return r;
    svorn->ret = RET_UNKNOWN;
    svorn->retsub = 0;
    return -1;
}

// After a good move the pointer is at `block`. When the reader names where its pointer
// stands (answer 0x8B) and that is elsewhere, a write now would land in the wrong block:
// the move counts as failed and the pointer as unknown.
static int settle_pointer(VORNSHM* b, int block) {
    if (b->resdata[0] == rwans::POINTER && b->blockptr != block) {
        b->blockptr = rfidlim::kBlockptrUnknown;
        b->ret = RET_UNKNOWN;
        b->retsub = 0;
        return -1;
    }
    b->blockptr = static_cast<uint16_t>(block);
    return 0;
}

int ICCDAEMON::_rfid_setpt(int block) {
    if (block < 0 || block >= rfidlim::kCardBlocks) {
        svorn->ret = RET_UNKNOWN;
        svorn->retsub = 0;
        return -1;
    }
    for (int attempt = 1;; ++attempt) {
        if (svorn->blockptr == block) return 0;
        int r = 0;
        // The pointer only moves forward: going back means starting again from 0. If
        // the start fails the pointer is somewhere unknown, and a move from there
        // would write the wrong block.
        if (svorn->blockptr == rfidlim::kBlockptrUnknown || svorn->blockptr > block) {
            r = _rfid_ptst();
            svorn->blockptr = r == 0 ? 0 : rfidlim::kBlockptrUnknown;
        }
        if (r == 0) {
            r = _rfid_ptmv(block - svorn->blockptr);
            if (r == 0) r = settle_pointer(svorn, block);
            if (r == 0) return 0;
        }
        if (attempt >= rfidlim::kSetptAttempts) return r;
        if (_rfid_error_treat() < 0) return r;
    }
}
