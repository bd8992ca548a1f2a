// What a failed reader command means for the next attempt: count it, repair what can
// be repaired (reset the reader, or find the card again), and say whether to go on.
#include <cstdio>

#include "core/daemon.h"
#include "link/reader_codes.h"
#include "rfid/rfid_limits.h"

namespace {

using namespace rfidlim;

enum class Recovery { None, Reset, Reacquire, ByDetail };

struct TreatRow {
    uint8_t ret;
    uint16_t VORNSHM::*counter;  // nullptr: not counted
    Recovery recovery;
    int verdict;  // < 0 give up, otherwise try again
};

const TreatRow kTreatTable[] = {
    {RET_RW_1A, &VORNSHM::errcnt1, Recovery::ByDetail, 1},
    {RET_RW_3A, &VORNSHM::errcnt2, Recovery::Reacquire, 1},
    {RET_RW_2A, &VORNSHM::errcnt2, Recovery::Reacquire, 1},
    {RET_RW_4A, &VORNSHM::errcnt3, Recovery::None, 1},
    {RET_RW_5A, nullptr, Recovery::None, -1},
    {RET_RW_CB, &VORNSHM::errcnt4, Recovery::Reacquire, 1},
};

// For a 0x1A answer the detail decides; a reader fault (reset) wins over lost contact.
Recovery by_detail(uint8_t retsub) {
    if (retsub & rwdetail::RESET) return Recovery::Reset;
    if (retsub & (rwdetail::CARD_LOST | rwdetail::CARRIER)) return Recovery::Reacquire;
    return Recovery::None;
}

}  // namespace

int ICCDAEMON::_rfid_error_treat() {
    const uint8_t ret = svorn->ret;
    const uint8_t retsub = svorn->retsub;
    std::fprintf(stderr, kLogErrorTreat, ret, retsub);
    for (const TreatRow& row : kTreatTable) {
        if (row.ret != ret) continue;
        if (row.counter != nullptr) ++(svorn->*row.counter);
        const Recovery rec = row.recovery == Recovery::ByDetail ? by_detail(retsub) : row.recovery;
        // Their outcome is not judged here: a failed repair shows in the caller's next try.
        if (rec == Recovery::Reset) cmd_rfid_reset();
        if (rec == Recovery::Reacquire) {
            _rfid_adjust(false);
            svorn->blockptr = kBlockptrUnknown;
        }
        return row.verdict;
    }
    return 0;
}
