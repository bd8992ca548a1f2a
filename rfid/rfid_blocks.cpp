// Block primitives of the card operations: page read, block write, counter step. Each
// retries within its own bound and repairs the contact with the card between tries.
#include <cstring>
#include <initializer_list>

#include "contract/byte_order.h"
#include "core/daemon.h"
#include "link/icprcore.h"
#include "link/reader_codes.h"
#include "rfid/rfid_limits.h"

namespace {

using namespace rfidlim;

// Count masks; counter n uses entry (NOT n) AND 3, so counter 0 (A) is the top two bits.
const uint32_t counter_tbl[4] = {rwcount::MASK_D, rwcount::MASK_C, rwcount::MASK_B, rwcount::MASK_A};

bool is_one_of(uint8_t v, std::initializer_list<uint8_t> set) {
    for (uint8_t s : set)
        if (v == s) return true;
    return false;
}

// A read the reader calls good (or good enough: 0x3A, 0x2A) must also carry the page;
// without it the caller would take zeros for card data.
int judge_read(VORNSHM* b, int r) {
    if (r != 0 && is_one_of(b->ret, {RET_RW_3A, RET_RW_2A})) {
        b->ret = RET_OK;
        r = 0;
    }
    if (r == 0 && b->reslen < rwans::READ_DATA_AT + rwans::READ_DATA_LEN) {
        b->ret = RET_NOREADERDATA;
        b->retsub = 0;
        r = -1;
    }
    return r;
}

}  // namespace

int ICCDAEMON::_rfid_read(int address) {
    unsigned char p[2];
    vornbytes::put_be16(p, static_cast<uint16_t>(address));
    for (int attempt = 1;; ++attempt) {
        const int r = judge_read(svorn, send_reader(rwcmd::READ, p, sizeof p));
        if (r == 0) return 0;
        if (attempt >= kReadAttempts) return r;
        _rfid_adjust(false);  // its outcome shows in the next attempt
        icprCore::sleep(kReadRetryMs);
    }
}

int ICCDAEMON::_rfid_write(int block, const unsigned char* data) {
    unsigned char p[kBlockBytes];
    std::memcpy(p, data, sizeof p);
    for (int attempt = 1;; ++attempt) {
        int r = _rfid_setpt(block);
        if (r != 0) return r;
        r = judge_write(send_reader(rwcmd::WRITE, p, sizeof p), block);
        if (r == 0) return 0;
        if (attempt >= kWriteAttempts) return r;
        if (_rfid_error_treat() < 0) return r;
    }
}

// A write lands once, at the pointer, which then stands one block on; when the reader
// names where it stands (0x8B) that must be the next block. A write that got no answer
// or went out more than once may have landed any number of times: unless the reader's
// word shows it landed once, the pointer is unknown and the attempt has failed, so the
// next starts from a fresh pointer move. On a healthy line every write passes as before.
int ICCDAEMON::judge_write(int r, int block) {
    const bool repeated = unit.lasttransmissions() > 1;
    // 0x3A: the reader wrote the block but did not confirm the pointer.
    const bool unconfirmed = r != 0 && svorn->ret == RET_RW_3A;
    if (r != 0 && !unconfirmed) {
        if (pointer_in_doubt(r)) svorn->blockptr = kBlockptrUnknown;
        if (repeated) strayed = true;
        return r;
    }
    if (unconfirmed) {
        ++svorn->errcnt2;
        svorn->ret = RET_OK;
    }
    const int next = block + 1;
    const bool named = !unconfirmed && svorn->resdata[0] == rwans::POINTER;
    if (named ? svorn->blockptr == next : !repeated) {
        svorn->blockptr = static_cast<uint16_t>(next);
        return 0;
    }
    if (repeated) strayed = true;
    svorn->blockptr = kBlockptrUnknown;
    svorn->ret = RET_UNKNOWN;
    svorn->retsub = 0;
    return -1;
}

int ICCDAEMON::_rfid_write_oneline(int block, const unsigned char* data) {
    int attempts = 0;  // failed tries, both branches together
    int reacquisitions = 0;
    for (;;) {
        const int r = _rfid_write(block, data);
        if (r == 0) return 0;
        if (is_one_of(svorn->ret, {RET_RW_3A, RET_RW_2A, RET_RW_4A})) {
            icprCore::sleep(kOnelineRetryMs);
            if (attempts >= kOnelineAttempts - 1) return r;
            ++attempts;
            continue;
        }
        if (svorn->ret != RET_RW_1A || (svorn->retsub & rwdetail::CARD_LOST) == 0) return r;
        if (reacquisitions >= kOnelineReacquisitions) return r;
        ++reacquisitions;
        icprCore::sleep(kOnelineRetryMs);
        svorn->blockptr = kBlockptrUnknown;
        const int a = _rfid_adjust(false);
        if (a == 0) continue;
        if (attempts >= kOnelineAdjustFailures - 1) return a;
        ++attempts;
    }
}

int ICCDAEMON::_rfid_count(int n) {
    unsigned char p[2];
    vornbytes::put_be16(p, static_cast<uint16_t>(counter_tbl[~n & 3]));
    for (int attempt = 1;; ++attempt) {
        const int r = send_reader(rwcmd::COUNT, p, sizeof p);
        if (r == 0) return 0;
        if (attempt >= kCountAttempts) return r;
        if (_rfid_error_treat() < 0) return r;
        icprCore::sleep(kCountRetryMs);
    }
}
