// The data block routines on a card: which pages a verification reads and which bytes
// it compares, the flags it leaves, which blocks a data write sends, and a write the
// card lost in page 0.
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

using CardBlocks = CardHarness;

std::vector<int> page_starts(int first_page, int last_page) {
    std::vector<int> v;
    for (int p = first_page; p <= last_page; ++p) v.push_back(16 * p);
    return v;
}

TEST_F(CardBlocks, VerificationRangesAndFlags) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
    // The image now mirrors the card; make it differ in card block 12 (page 0, data
    // block 2) and card block 25 (page 1).
    prim().cardimage().cardbuf[12 * 8] ^= 0xFF;
    prim().cardimage().cardbuf[25 * 8 + 7] ^= 0x01;
    struct Case {
        int start, count;
        std::vector<int> reads;
        int result;
        uint8_t retsub;
        uint16_t flag0, flag1;
    } cases[] = {
        {0, 5, {0}, -1, 0, 1u << 12, 0},        // blocks 10-14
        {3, 3, {0}, 0, 0, 0, 0},                // blocks 13-15
        {10, 20, {16, 32}, -1, 1, 0, 1u << 9},  // blocks 20-39
        {16, 10, {16, 32}, 0, 0, 0, 0},         // blocks 26-35: block 25 is not compared
        {0, 0, page_starts(0, 15), -1, 0, 1u << 12, 1u << 9},
        {6, 0, page_starts(1, 15), -1, 1, 0, 1u << 9},
        {246, 0, {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (uint16_t& f : prim().cardimage().verifyflag) f = 0xAAAA;
        clear_log();
        const int r = prim().rfid_verifydata(c.start, c.count);
        EXPECT_EQ(r, c.result) << c.start << "+" << c.count;
        EXPECT_EQ(pages_read(), c.reads) << c.start << "+" << c.count;
        if (c.result != 0) {
            EXPECT_EQ(blk->ret, RET_VERIFY) << c.start << "+" << c.count;
            EXPECT_EQ(blk->retsub, c.retsub) << c.start << "+" << c.count << ": first differing page";
        }
        EXPECT_EQ(prim().cardimage().verifyflag[0], c.flag0) << c.start << "+" << c.count;
        EXPECT_EQ(prim().cardimage().verifyflag[1], c.flag1) << c.start << "+" << c.count;
        for (int p = 2; p < 16; ++p)
            EXPECT_EQ(prim().cardimage().verifyflag[p], 0) << c.start << "+" << c.count << " page " << p;
    }
}

TEST_F(CardBlocks, DataWriteRangesAndModes) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    ASSERT_EQ(run_with_param(kReadSelect, 1u << 14), RET_OK);  // image of data blocks 118-245
    client_wants({238, 239, 240, 241, 242, 243, 244, 245}, "RANGES01");
    struct Case {
        const char* legend;
        int mode, start, count;
        int flagged;  // card block flagged by a verification, or -1
        std::vector<int> written;
    } cases[] = {
        {"start past the end", 0, 250, 0, -1, {}},
        {"count past the end", 0, 240, 100, -1, {250, 251, 252, 253, 254, 255}},
        {"unchanged block", 0, 237, 1, -1, {}},
        {"unchanged block flagged, mode 0", 0, 237, 1, 247, {}},
        {"unchanged block flagged, mode 2", 2, 237, 1, 247, {247}},
        {"the rest of the changes", 2, 238, 2, -1, {248, 249}},
        {"mode 1 writes unchanged blocks", 1, 236, 2, -1, {246, 247}},
    };
    for (const Case& c : cases) {
        for (uint16_t& f : prim().cardimage().verifyflag) f = 0;
        if (c.flagged >= 0)
            prim().cardimage().verifyflag[c.flagged / 16] = static_cast<uint16_t>(1u << (c.flagged % 16));
        clear_log();
        EXPECT_EQ(prim().rfid_writedata(c.mode, c.start, c.count), 0) << c.legend;
        EXPECT_EQ(blocks_written(), c.written) << c.legend;
    }
    EXPECT_EQ(card_data_area(), carddata());
    EXPECT_EQ(std::memcmp(prim().cardimage().cardbuf + 15 * 128, blk->carddata + 15 * 128 - cb::kData, 128), 0)
        << "every block written is mirrored in the image";
}

TEST_F(CardBlocks, VerificationComparesOnlyTheRange) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    // The image of pages 1-15 was never read and differs from the card everywhere:
    // only blocks of the range may be compared, or every pass would fail.
    std::memset(prim().cardimage().cardbuf + 128, 0, 2048 - 128);
    client_wants({}, "RANGE010");
    clear_log();
    EXPECT_EQ(run_with_param(kWriteAll, write_param(VORN_WRITE_ALL_BLOCKS, 10, 20)), RET_OK);
    std::vector<int> written;
    for (int b = 20; b < 40; ++b) written.push_back(b);
    written.push_back(8);
    written.push_back(9);
    EXPECT_EQ(blocks_written(), written) << "one pass";
    EXPECT_EQ(pages_read(), (std::vector<int>{0, 16, 32, 0, 0}));
}

// The card takes a write of data block 5 (card block 15, in page 0) without storing it,
// and the reader reports success. Read back with the other data, it is written again.
TEST_F(CardBlocks, WriteLostInPageZeroIsWrittenAgain) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    ASSERT_EQ(run_with_param(kReadAll, 0), RET_OK);
    client_wants({5}, "LOSTPG00");
    const std::vector<uint8_t> want = carddata();
    reader.script({rwans::POINTER, 0x00, {0x10}, false, false, rwcmd::WRITE, 1});
    clear_log();
    EXPECT_EQ(run_with_param(kWriteAll, write_param(0, 0, 0)), RET_OK);
    EXPECT_EQ(blocks_written(), (std::vector<int>{15, 15, 8, 9}));
    EXPECT_EQ(card_data_area(), want);
}

}  // namespace
