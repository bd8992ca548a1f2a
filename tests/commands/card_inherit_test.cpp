// Card inheritance (ATOM_INHERITCARD): a new card takes over the content of a predecessor the client
// read before, with the generation count one higher and its counters untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/commands/card_fixture.h"

namespace {

using vornsim::Card;
using vornsim::CardKind;
using vorntest::CardHarness;
using namespace vorntest::cardcmd;
namespace cb = vorntest::cardbytes;

using CardInherit = CardHarness;

TEST_F(CardInherit, NewCardTakesOverWithTheNextGeneration) {
    // A recovered predecessor (bit 14) of generation 5.
    Card old = vornsim::make_card(CardKind::Issued, next_serial++);
    old.memory()[cb::kGen] = 0x05;
    old.memory()[cb::kGen + 1] = 0x40;
    place(old);
    ASSERT_EQ(start(), RET_OK);
    ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
    ASSERT_EQ(blk->appgen, 0x4005);
    const std::vector<uint8_t> content = carddata();
    uint8_t apptag[8];
    std::memcpy(apptag, blk->apptag, 8);

    // The successor is blank; its header read clears what the client had, so the
    // client puts the predecessor's content back.
    const Card fresh = vornsim::make_card(CardKind::Blank, next_serial++);
    place(fresh);
    ASSERT_EQ(run_with_param(kReadHeader, 0), RET_BLANK);
    set_carddata(content);
    std::memcpy(blk->apptag, apptag, 8);
    blk->appgen = 0x4005;
    clear_log();
    EXPECT_EQ(run_with_param(kInheritCard, 0), RET_OK);

    EXPECT_EQ(card_data_area(), content);
    const std::vector<uint8_t> now = card();
    EXPECT_EQ(std::memcmp(&now[cb::kApp], apptag, 8), 0);
    const uint8_t block9[8] = {0x06, 0x40, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&now[cb::kGen], block9, 8), 0);
    EXPECT_TRUE(counts_sent().empty()) << "inheritance steps no counter";
    EXPECT_EQ(std::memcmp(&now[cb::kCounters], &fresh.memory()[cb::kCounters], 8), 0);
    EXPECT_EQ(blk->appgen, 0x4006) << "the block shows the new card";
    EXPECT_EQ(run_with_param(kReadHeader, 0), RET_OK) << "the new card reads as issued";
}

}  // namespace
