// A unit whose line hiccups in the middle of a card write: it stalls right after it
// accepts a block write (reads nothing for 1.5 s, then answers every enquiry that
// waited), answers that write's enquiry late, or answers it twice. Each leaves one
// whole reply more on the line than the daemon asked for. Whatever the step, the
// operation ends with the card holding exactly what was asked and a success, or with a
// failure and the card marked unfinished; never a success with other bytes on the card.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "card/card_marks.h"
#include "tests/commands/card_fixture.h"

namespace {

using vornsim::CardKind;
using vornsim::Fault;
using vornsim::FaultKind;
using vorntest::CardHarness;
using vorntest::write_param;
using namespace vorntest::cardcmd;
namespace cb = vorntest::cardbytes;

// Just past the daemon's reply window, so its second enquiry waits on the line too.
constexpr int kTroubleMs = 1500;

enum class Op { Write, Interim, Recover };
enum class Trouble { Stall, Late, Duplicate };

struct Case {
    const char* name;
    Op op;
    int block;  // the card block whose write meets the trouble
    Trouble trouble;
    bool full = false;  // a write of every data block, not only of those that change
};

// Data blocks a write changes unless it is full: the first, two in the middle and the
// last two, so that a block written twice lands on one the write leaves alone.
const std::vector<int> kChanged = {0, 1, 2, 123, 124, 244, 245};

Fault fault_of(Trouble t) {
    switch (t) {
    case Trouble::Stall: return {FaultKind::Stall, 1, 0, 0, kTroubleMs};
    case Trouble::Late: return {FaultKind::Late, 1, 0, 0, kTroubleMs};
    case Trouble::Duplicate: return {FaultKind::Duplicate, 1};
    }
    return {};
}

class CardLineTrouble : public CardHarness, public ::testing::WithParamInterface<Case> {
protected:
    // The trouble hits the first write of the case's block, once.
    void arm() {
        const Case c = GetParam();
        set_on_reader([this, c](const uint8_t* d, size_t len) {
            if (len == 0 || d[0] != rwcmd::WRITE || reader.snapshot().pointer != c.block) return;
            if (!armed.exchange(true)) unit->add_fault(fault_of(c.trouble));
        });
    }

    // New content for every data block, unlike what the card holds.
    std::vector<uint8_t> new_dump() const {
        std::vector<uint8_t> want = card_data_area();
        for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(want[i] ^ (0x5A + i * 7));
        return want;
    }
    // The same for the changed data blocks only.
    std::vector<uint8_t> new_blocks(const std::vector<int>& changed) const {
        const std::vector<uint8_t> all = new_dump();
        std::vector<uint8_t> want = card_data_area();
        for (int k : changed) std::memcpy(&want[8 * k], &all[8 * k], 8);
        return want;
    }

    // Success with exactly `expect` on the card, or a failure with the card unfinished.
    void expect_asked_or_unfinished(uint8_t ret, uint8_t ok, const std::vector<uint8_t>& expect) {
        ASSERT_TRUE(armed) << "the trouble never hit";
        if (ret == ok) {
            EXPECT_EQ(card(), expect) << "a success must leave exactly what was asked";
            EXPECT_EQ(counter(0), counter(1));
        } else {
            EXPECT_NE(counter(0), counter(1))
                << "a failure must leave the card marked unfinished, ret " << std::hex << int(ret);
        }
        // The mend recovers from each of these: the extra reply is dropped before the
        // next frame, so no write is sent twice.
        EXPECT_EQ(ret, ok);
    }

    std::atomic<bool> armed{false};
};

TEST_P(CardLineTrouble, EndsWithWhatWasAskedOrMarkedUnfinished) {
    const Case c = GetParam();
    switch (c.op) {
    case Op::Write: {
        place(CardKind::Issued);
        ASSERT_EQ(start(), RET_OK);
        ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
        const std::vector<uint8_t> want = c.full ? new_dump() : new_blocks(kChanged);
        set_carddata(want);
        std::memcpy(blk->apptag, "NEWHEAD1", 8);
        std::vector<uint8_t> expect = card();
        std::memcpy(&expect[cb::kData], want.data(), want.size());
        std::memcpy(&expect[cb::kApp], "NEWHEAD1", 8);
        expect[cb::kCounters + 1] -= 1;  // A, then B, one step each
        expect[cb::kCounters + 3] -= 1;
        arm();
        const uint8_t ret = run_with_param(kWriteAll, write_param(c.full ? VORN_WRITE_ALL_BLOCKS : 0, 0, 0));
        expect_asked_or_unfinished(ret, RET_OK, expect);
        break;
    }
    case Op::Interim: {
        place(CardKind::Blank);
        ASSERT_EQ(start(), RET_BLANK);
        std::vector<uint8_t> expect = card();
        std::memcpy(&expect[cb::kApp], cardmark::kInterimTag, 8);
        arm();
        const uint8_t ret = run_with_param(kCreateInterim, 0);
        // The interim mark steps no counter: only a card that holds exactly the mark
        // may be reported interim.
        ASSERT_TRUE(armed);
        if (ret == RET_INTERIM) {
            EXPECT_EQ(card(), expect);
        }
        EXPECT_EQ(ret, RET_INTERIM);
        break;
    }
    case Op::Recover: {
        place(CardKind::Issued);
        ASSERT_EQ(start(), RET_OK);
        ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
        ASSERT_EQ(run_with_param(kCount, 0), RET_UNFINISHED) << "a write begun, never completed";
        const std::vector<uint8_t> want = new_dump();
        set_carddata(want);
        std::memcpy(blk->apptag, "RECOVER1", 8);
        std::vector<uint8_t> expect = card();
        std::memcpy(&expect[cb::kData], want.data(), want.size());
        std::memcpy(&expect[cb::kApp], "RECOVER1", 8);
        const uint8_t gen[2] = {0x00, 0x40};  // 0x4000, least significant byte first
        std::memcpy(&expect[cb::kGen], gen, 2);
        expect[cb::kCounters + 3] -= 1;  // B steps down to A
        arm();
        const uint8_t ret = run_with_param(kRecoverCard, 0);
        expect_asked_or_unfinished(ret, RET_OK, expect);
        break;
    }
    }
}

using CardStrayWrite = CardHarness;

// When a write is seen to have landed twice (its frame went out twice and the reader
// names a pointer beyond the next block), blocks past it may hold its bytes where no
// verification looks. The write ends with 0x8F and the card marked unfinished, and a
// recovery from the client's content makes it whole.
TEST_F(CardStrayWrite, HeaderWrittenTwiceLeavesTheCardUnfinishedForRecovery) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
    client_wants({4}, "STRAYHD1");
    const std::vector<uint8_t> want = carddata();
    std::atomic<int> stage{0};
    set_on_reader([&](const uint8_t* d, size_t len) {
        if (len == 0 || d[0] != rwcmd::WRITE) return;
        const int at = reader.snapshot().pointer;
        // After block 8: the next frame, block 9's write, is refused once and goes again.
        if (at == 8 && stage == 0) {
            stage = 1;
            unit->add_fault({FaultKind::Refuse, 1, 0x15});
        } else if (at == 9 && stage == 1) {
            stage = 2;
            reader.script({rwans::POINTER, 0x00, {11}, false, true, rwcmd::WRITE, 1});
        }
    });
    EXPECT_EQ(run_with_param(kWriteAll, write_param(0, 0, 0)), RET_VERIFY);
    set_on_reader(nullptr);
    ASSERT_EQ(stage, 2);
    EXPECT_EQ(counter(0) + 1, counter(1)) << "begun, never completed";
    EXPECT_EQ(run_with_param(kReadHeader, 0), RET_UNFINISHED);

    set_carddata(want);
    std::memcpy(blk->apptag, "STRAYHD1", 8);
    EXPECT_EQ(run_with_param(kRecoverCard, 0), RET_OK);
    EXPECT_EQ(card_data_area(), want);
    EXPECT_EQ(counter(0), counter(1));
}

// Card blocks: 8 and 9 the header, 10 the first data block, 255 the last. Recovery
// always writes every data block, which takes half a minute a case.
const Case kCases[] = {
    {"FullWriteHeader8Stall", Op::Write, 8, Trouble::Stall, true},
    {"WriteFirstDataStall", Op::Write, 10, Trouble::Stall},
    {"WriteMiddleDataStall", Op::Write, 133, Trouble::Stall},
    {"WriteLastDataStall", Op::Write, 255, Trouble::Stall},
    {"WriteHeader8Stall", Op::Write, 8, Trouble::Stall},
    {"WriteHeader9Stall", Op::Write, 9, Trouble::Stall},
    {"InterimStall", Op::Interim, 8, Trouble::Stall},
    {"RecoverMiddleDataStall", Op::Recover, 133, Trouble::Stall},
    {"RecoverHeader9Stall", Op::Recover, 9, Trouble::Stall},
    {"WriteFirstDataLate", Op::Write, 10, Trouble::Late},
    {"WriteMiddleDataLate", Op::Write, 133, Trouble::Late},
    {"WriteLastDataLate", Op::Write, 255, Trouble::Late},
    {"WriteHeader8Late", Op::Write, 8, Trouble::Late},
    {"WriteHeader9Late", Op::Write, 9, Trouble::Late},
    {"InterimLate", Op::Interim, 8, Trouble::Late},
    {"RecoverMiddleDataLate", Op::Recover, 133, Trouble::Late},
    {"WriteFirstDataDuplicate", Op::Write, 10, Trouble::Duplicate},
    {"WriteMiddleDataDuplicate", Op::Write, 133, Trouble::Duplicate},
    {"WriteLastDataDuplicate", Op::Write, 255, Trouble::Duplicate},
    {"WriteHeader8Duplicate", Op::Write, 8, Trouble::Duplicate},
    {"WriteHeader9Duplicate", Op::Write, 9, Trouble::Duplicate},
    {"InterimDuplicate", Op::Interim, 8, Trouble::Duplicate},
    {"RecoverHeader9Duplicate", Op::Recover, 9, Trouble::Duplicate},
};

INSTANTIATE_TEST_SUITE_P(Steps, CardLineTrouble, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
