// A card torn away in the middle of a write, then repaired by card recovery (ATOM_RECOVERCARD)
// from the content the client still holds.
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

constexpr uint8_t kMaskB = 0x30, kMaskC = 0x0C;

using CardTorn = CardHarness;

TEST_F(CardTorn, TornWriteIsMarkedAndRecoveryRestoresTheCard) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
    client_wants({2, 20, 100, 200}, "TORNHDR1");
    const std::vector<uint8_t> want = carddata();
    const std::vector<uint8_t> before = card();

    // Two blocks are written whole, the third is torn: its first four bytes reach the
    // card. The reader then gives up on the lost card at once (a person who walks away
    // with the card would have the daemon retry for minutes).
    vornsim::TearPlan tear;
    tear.after_writes = 2;
    tear.torn_bytes = 4;
    tear.on_tear = [this] { reader.script({rwans::ERR_5A, 0x01, {}, false, false, -1, -1}); };
    deck.tear(tear);
    EXPECT_NE(run_with_param(kWriteAll, write_param(0, 0, 0)), RET_OK);
    ASSERT_TRUE(deck.torn());
    reader.clear_scripts();
    reader.put_back();

    const std::vector<uint8_t> torn = card();
    EXPECT_EQ(counter(0) + 1, counter(1)) << "begun, never completed";
    const int b100 = cb::kData + 8 * 100;
    EXPECT_EQ(std::memcmp(&torn[b100], &want[8 * 100], 4), 0) << "torn block: new head";
    EXPECT_EQ(std::memcmp(&torn[b100 + 4], &before[b100 + 4], 4), 0) << "torn block: old tail";
    EXPECT_EQ(std::memcmp(&torn[cb::kData + 8 * 200], &before[cb::kData + 8 * 200], 8), 0) << "never reached";

    EXPECT_EQ(run_with_param(kReadHeader, 0), RET_UNFINISHED);
    EXPECT_EQ(run_with_param(kVoidCard, 0), RET_OK);

    // The client still holds what it meant to write.
    set_carddata(want);
    std::memcpy(blk->apptag, "TORNHDR1", 8);
    blk->appgen = 0x1234;  // recovery takes no generation word from the client
    clear_log();
    EXPECT_EQ(run_with_param(kRecoverCard, 0), RET_OK);
    EXPECT_EQ(card_data_area(), want);
    const std::vector<uint8_t> now = card();
    EXPECT_EQ(std::memcmp(&now[cb::kApp], "TORNHDR1", 8), 0);
    const uint8_t block9[8] = {0x00, 0x40, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&now[cb::kGen], block9, 8), 0) << "generation word 0x4000, least significant byte first";
    EXPECT_EQ(counter(0), counter(1));
    EXPECT_EQ(counter(2) & 1, 0) << "no longer void";
    EXPECT_EQ(counts_sent(), (std::vector<uint8_t>{kMaskB, kMaskC})) << "counters only after the content";
    const std::vector<int> w = blocks_written();
    ASSERT_EQ(w.size(), 246u + 2u);
    EXPECT_EQ(w.front(), 10);
    EXPECT_EQ(w[245], 255);
    EXPECT_EQ(std::vector<int>(w.end() - 2, w.end()), (std::vector<int>{8, 9}));
    EXPECT_EQ(blk->appgen, 0x4000) << "the block shows the rebuilt card";
    EXPECT_EQ(blk->counta, counter(0));
    EXPECT_EQ(blk->countb, counter(1));
}

}  // namespace
