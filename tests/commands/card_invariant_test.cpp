// What users count on most: a card write that ends with ret 0 leaves the card holding
// exactly what the client asked for, whatever went wrong on the way; one that cannot
// make it says so.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/commands/card_fixture.h"

namespace {

using vornsim::CardKind;
using vorntest::CardHarness;
using vorntest::write_param;
using namespace vorntest::cardcmd;
namespace cb = vorntest::cardbytes;

using CardInvariant = CardHarness;

struct Fault {
    const char* legend;
    bool tear;
    vornsim::TearPlan plan;  // with tear
    bool give_up;            // the reader gives up on the lost card at once
    bool lose_block;         // the card drops a block the reader calls written
    uint8_t ret;             // how the write ends
};

vornsim::TearPlan torn(int after, int bytes, int back) {
    vornsim::TearPlan p;
    p.after_writes = after;
    p.torn_bytes = bytes;
    p.back_after = back;
    return p;
}

TEST_F(CardInvariant, WriteEndingWithSuccessHoldsWhatWasAsked) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
    // Data block 20 is card block 30; the reader answers as if the pointer moved on.
    const vornsim::ReaderScript lost_write = {rwans::POINTER, 0x00, {31}, false, false, rwcmd::WRITE, 1};
    const Fault faults[] = {
        {"torn after one block, back soon", true, torn(1, 4, 3), false, false, RET_OK},
        {"torn before the first block, nothing landed", true, torn(0, 0, 3), false, false, RET_OK},
        {"torn at the header, the block landed but its answer did not", true, torn(3, 8, 3), false, false, RET_OK},
        {"torn, back only after the re-acquisitions began again", true, torn(2, 4, 16), false, false, RET_OK},
        {"the card drops one data block silently", false, {}, false, true, RET_OK},
        {"torn for good", true, torn(1, 4, -1), true, false, RET_RW_5A},
    };
    int round = 0;
    for (const Fault& f : faults) {
        ++round;
        client_wants({2, 20, 100 + round}, round % 2 ? "ROUND--1" : "ROUND--2");
        const std::vector<uint8_t> want = carddata();
        const uint16_t gen = vornbytes::get_le16(prim().cardimage().cardbuf + cb::kGen);
        if (f.lose_block) reader.script(lost_write);
        if (f.tear) {
            vornsim::TearPlan p = f.plan;
            if (f.give_up) p.on_tear = [this] { reader.script({rwans::ERR_5A, 0x01, {}, false, false, -1, -1}); };
            deck.tear(p);
        }
        const int tears = deck.tears();
        const uint8_t ret = run_with_param(kWriteAll, write_param(0, 0, 120));
        reader.clear_scripts();
        reader.put_back();
        EXPECT_EQ(ret, f.ret) << f.legend;
        if (f.tear) {
            EXPECT_EQ(deck.tears(), tears + 1) << f.legend << ": the fault must have struck";
        }

        const std::vector<uint8_t> now = card();
        const bool holds = card_data_area() == want && std::memcmp(&now[cb::kApp], blk->apptag, 8) == 0 &&
                           now[cb::kGen] == (gen & 0xFF) && now[cb::kGen + 1] == (gen >> 8) && counter(0) == counter(1);
        if (ret == RET_OK) {
            EXPECT_TRUE(holds) << f.legend << ": success reported, card differs";
        } else {
            EXPECT_FALSE(holds) << f.legend << ": a failed write cannot have completed";
            EXPECT_LT(counter(0), counter(1)) << f.legend << ": marked as unfinished";
        }
    }
}

}  // namespace
