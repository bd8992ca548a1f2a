// Data block routines: read a page into the image and the command block, write the
// data blocks the client changed, and compare the card with the image.
#include <algorithm>
#include <cstring>

#include "card/block_range.h"
#include "card/card_limits.h"
#include "contract/card_layout.h"
#include "core/daemon.h"
#include "link/reader_codes.h"

using namespace cardlay;

namespace {

constexpr int kLastPageIndex = kDataPages - 1;  // page index + 1 is the page read

bool is_cancel_point(int k) {
    for (int point : cardlim::kWriteCancelPoints)
        if (k == point) return true;
    return false;
}

// Whether a data write in this mode stores data block k whose new content is `want`.
bool write_wanted(const CardImage& card, int mode, int k, const unsigned char* want) {
    if ((mode & cardlim::kModeAll) != 0) return true;
    const int block = data_block(k);
    if ((mode & cardlim::kModeFlagged) != 0 &&
        (card.verifyflag[block / kPageBlocks] & (1u << (block % kPageBlocks))) != 0)
        return true;
    return std::memcmp(want, card.cardbuf + data_byte(k), kBlockBytes) != 0;
}

}  // namespace

int ICCDAEMON::_rfid_readdata(int index) {
    index = std::min(std::max(index, 0), kLastPageIndex);
    const int page = index + 1;
    const int r = _rfid_read(page * kPageBlocks);
    if (r != 0) return r;
    unsigned char* image = card.cardbuf + page * kPageBytes;
    std::memcpy(image, svorn->resdata + rwans::READ_DATA_AT, kPageBytes);
    std::memcpy(svorn->carddata + (page * kPageBytes - kDataAt), image, kPageBytes);
    return 0;
}

// Page 0 is read too when the range holds data blocks 0-5: they are written like every
// other data block and would otherwise be the only ones never read back.
int ICCDAEMON::_rfid_verifydata(int start, int count) {
    clearcancelflag();
    int r = _rfid_adjust(false);
    if (r != 0) return r;
    const cardrange::BlockSpan span = cardrange::data_span(start, count);
    int firstdiff = -1;
    for (int p = 0; p < kPages; ++p) {
        card.verifyflag[p] = 0;
        if (span.touches_page(p)) {
            r = _rfid_read(p * kPageBlocks);
            if (r != 0) {
                card.verifyflag[p] = 1;
                return r;
            }
            const unsigned char* got = svorn->resdata + rwans::READ_DATA_AT;
            const int from = std::max(span.first, p * kPageBlocks);
            const int to = std::min(span.end, (p + 1) * kPageBlocks);
            for (int block = from; block < to; ++block) {
                const int i = block - p * kPageBlocks;
                if (std::memcmp(got + i * kBlockBytes, card.cardbuf + block * kBlockBytes, kBlockBytes) == 0) continue;
                card.verifyflag[p] = static_cast<uint16_t>(card.verifyflag[p] | (1u << i));
                svorn->reslen = 0;
                if (firstdiff < 0) firstdiff = p;
            }
        }
        if (iscancelled()) {
            svorn->ret = RET_CANCELLED;
            svorn->retsub = 0;
            return -1;
        }
    }
    svorn->reslen = 0;
    if (firstdiff < 0) return 0;
    // Every page read clears retsub, so the first differing page is reported at the end.
    svorn->ret = RET_VERIFY;
    svorn->retsub = static_cast<uint8_t>(firstdiff);
    return -1;
}

int ICCDAEMON::_rfid_writedata(int mode, int start, int count) {
    clearcancelflag();
    const cardrange::DataSpan span = cardrange::write_span(start, count);
    for (int k = span.begin; k < span.end; ++k) {
        // The client may change carddata while we run: write and mirror one snapshot.
        unsigned char want[kBlockBytes];
        std::memcpy(want, svorn->carddata + (data_byte(k) - kDataAt), kBlockBytes);
        if (write_wanted(card, mode, k, want)) {
            const int r = _rfid_write_oneline(data_block(k), want);
            if (r != 0) return r;
            std::memcpy(card.cardbuf + data_byte(k), want, kBlockBytes);
        }
        if (is_cancel_point(k) && iscancelled()) {
            svorn->ret = RET_CANCELLED;
            svorn->retsub = 0;
            return -1;
        }
    }
    return 0;
}
