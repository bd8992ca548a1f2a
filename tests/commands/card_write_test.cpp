// Card writes against the simulated card: a rewrite after a full read touches only what
// the client changed and marks begun and completed in counters A and B; the cancel
// request before and during the data write; the interim marking and its refusal.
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

using CardWrite = CardHarness;

constexpr uint8_t kMaskA = 0xC0, kMaskB = 0x30;

std::vector<int> card_blocks(int first_data_block, int n) {
    std::vector<int> v;
    for (int k = first_data_block; k < first_data_block + n; ++k) v.push_back(k + 10);
    return v;
}

TEST_F(CardWrite, RewriteAfterFullReadChangesOnlyWhatTheClientChanged) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
    const std::vector<uint8_t> before = card();

    // Data block 3 lies in page 0 with the header, 40 and 200 in data pages.
    std::vector<uint8_t> want = carddata();
    for (int k : {3, 40, 200})
        for (int i = 0; i < 8; ++i) want[8 * k + i] = static_cast<uint8_t>(k + i);
    set_carddata(want);
    std::memcpy(blk->apptag, "NEWHEAD1", 8);
    uint16_t a_at_first_write = 0, b_at_first_write = 0;
    set_on_reader([&](const uint8_t* d, size_t) {
        if (d[0] == rwcmd::WRITE && a_at_first_write == 0) {
            a_at_first_write = counter(0);
            b_at_first_write = counter(1);
        }
    });
    clear_log();
    EXPECT_EQ(run_with_param(kWriteAll, write_param(0, 0, 0)), RET_OK);
    set_on_reader(nullptr);

    std::vector<uint8_t> expect = before;
    std::memcpy(&expect[cb::kData], want.data(), want.size());
    std::memcpy(&expect[cb::kApp], "NEWHEAD1", 8);
    expect[cb::kCounters + 1] -= 1;  // A, then B, one step each
    expect[cb::kCounters + 3] -= 1;
    EXPECT_EQ(card(), expect);
    EXPECT_EQ(blocks_written(), (std::vector<int>{13, 50, 210, 8, 9}));
    EXPECT_EQ(counts_sent(), (std::vector<uint8_t>{kMaskA, kMaskB}));
    EXPECT_EQ(a_at_first_write + 1, b_at_first_write) << "the write is marked as begun before any block";
    EXPECT_EQ(reader.commands().back(), std::vector<uint8_t>{rwcmd::CARRIER_OFF});

    // Nothing changed since: no data block, the header again, both marks again.
    clear_log();
    EXPECT_EQ(run_with_param(kWriteAll, write_param(0, 0, 0)), RET_OK);
    EXPECT_EQ(blocks_written(), (std::vector<int>{8, 9}));
    EXPECT_EQ(counts_sent(), (std::vector<uint8_t>{kMaskA, kMaskB}));
    EXPECT_EQ(counter(0), counter(1));
    EXPECT_EQ(card_data_area(), want);
}

TEST_F(CardWrite, CancelStopsOnlyAtItsPoints) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);

    // Requested after the write was marked as begun: no block is written.
    set_on_reader([this](const uint8_t* d, size_t) {
        if (d[0] == rwcmd::COUNT && d[2] == kMaskA) cancel();
    });
    clear_log();
    EXPECT_EQ(run_with_param(kWriteAll, write_param(VORN_WRITE_ALL_BLOCKS, 0, 0)), RET_CANCELLED);
    EXPECT_EQ(blk->retsub, 0);
    EXPECT_TRUE(blocks_written().empty());
    EXPECT_EQ(counter(0) + 1, counter(1)) << "begun, never completed";
    EXPECT_EQ(reader.commands().back(), std::vector<uint8_t>{rwcmd::CARRIER_OFF});

    // Requested at the first block written: seen only after data block 31, 151 or 235;
    // a short write that holds none of them runs through, and the verification that
    // follows clears the request.
    struct Case {
        int start, count;
        uint8_t ret;
        std::vector<int> written;
    } cases[] = {
        {29, 5, RET_CANCELLED, card_blocks(29, 3)},
        {150, 5, RET_CANCELLED, card_blocks(150, 2)},
        {235, 5, RET_CANCELLED, card_blocks(235, 1)},
        {0, 20, RET_UNFINISHED, card_blocks(0, 20)},
    };
    for (const Case& c : cases) {
        set_on_reader([this](const uint8_t* d, size_t) {
            if (d[0] == rwcmd::WRITE) cancel();
        });
        clear_log();
        EXPECT_EQ(run_with_param(kWriteAll, write_param(VORN_WRITE_ALL_BLOCKS, c.start, c.count)), c.ret) << c.start;
        const std::vector<int> w = blocks_written();
        EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + std::min(w.size(), c.written.size())), c.written) << c.start;
        EXPECT_EQ(w.size(), c.ret == RET_CANCELLED ? c.written.size() : c.written.size() + 2) << c.start;
    }
    set_on_reader(nullptr);
}

TEST_F(CardWrite, InterimOnlyOnUnissuedCards) {
    feed();
    const uint32_t blank = place(CardKind::Blank);
    ASSERT_EQ(run_with_param(kReadHeader, 0), RET_BLANK);
    const std::vector<uint8_t> before = card();
    EXPECT_EQ(run_with_param(kCreateInterim, 0), RET_INTERIM);
    EXPECT_EQ(blk->reslen, 16);
    EXPECT_EQ(std::vector<uint8_t>(blk->resdata, blk->resdata + 16), std::vector<uint8_t>(16, 0));
    std::vector<uint8_t> expect = before;
    std::memcpy(&expect[cb::kApp], "tORVANEk", 8);
    EXPECT_EQ(card(), expect) << "only block 8 changes; no counter steps";
    EXPECT_EQ(run_with_param(kCreateInterim, 0), RET_INTERIM) << "an interim card stays interim";
    EXPECT_EQ(card(), expect);
    EXPECT_TRUE(reader_commands(rwcmd::COUNT).empty());

    // An issued card would lose its application block: refused before any write.
    place(CardKind::Issued);
    ASSERT_EQ(run_with_param(kReadHeader, 0), RET_OK);
    const std::vector<uint8_t> issued = card();
    clear_log();
    EXPECT_EQ(run_with_param(kCreateInterim, 0), RET_BADHEADER);
    EXPECT_TRUE(blocks_written().empty());
    EXPECT_EQ(card(), issued);
    EXPECT_NE(blank, reader.card_copy().serial());
}

}  // namespace
