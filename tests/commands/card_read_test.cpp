// Card reads against the simulated card: the header read's classes and counter
// warnings, the multi-page reads, and the page index bounds of a single page read.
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

using CardRead = CardHarness;

// Stores each counter most significant byte first, two bytes apiece, in the order A, B, C, D;
// 0xFFEF becomes 0xFF then 0xEF. The generation word is stored the other way round.
void set_counters(Card& c, uint16_t a, uint16_t b, uint16_t cc, uint16_t d) {
    const uint16_t v[4] = {a, b, cc, d};
    for (int i = 0; i < 4; ++i) {
        c.memory()[cb::kCounters + 2 * i] = static_cast<uint8_t>(v[i] >> 8);
        c.memory()[cb::kCounters + 2 * i + 1] = static_cast<uint8_t>(v[i]);
    }
}

TEST_F(CardRead, HeaderClassesAndCounterWarnings) {
    struct Case {
        const char* legend;
        CardKind kind;
        void (*change)(Card&);
        uint8_t ret;
        uint8_t reslen;
        bool header_of_client;  // resdata and apptag carry the card's blocks 8 and 9
    } cases[] = {
        {"blank", CardKind::Blank, nullptr, RET_BLANK, 16, false},
        {"interim", CardKind::Interim, nullptr, RET_INTERIM, 16, false},
        {"issued", CardKind::Issued, nullptr, RET_OK, 16, true},
        {"unfinished write is a warning", CardKind::HalfWritten, nullptr, RET_UNFINISHED, 16, true},
        {"void is a warning", CardKind::Void, nullptr, RET_VOID, 16, true},
        {"void over unfinished", CardKind::HalfWritten, [](Card& c) { c.step_counter(2, nullptr); }, RET_VOID, 16,
         true},
        {"unissued pattern, counter D stepped", CardKind::Blank,
         [](Card& c) { set_counters(c, 0xFFF0, 0xFFF0, 0xFFF0, 0xFFEF); }, RET_BADHEADER, 0, false},
        {"blank tag on a written card", CardKind::Issued,
         [](Card& c) { std::memcpy(&c.memory()[cb::kApp], "TorvaneK", 8); }, RET_BADHEADER, 0, false},
        {"interim tag on a written card", CardKind::Issued,
         [](Card& c) { std::memcpy(&c.memory()[cb::kApp], "tORVANEk", 8); }, RET_BADHEADER, 0, false},
        {"client header on an unissued pattern", CardKind::Blank,
         [](Card& c) { std::memcpy(&c.memory()[cb::kApp], "CLIENT01", 8); }, RET_OK, 16, true},
    };
    // The unit is fed once. Each case then places a newly made card with its own serial, so cases
    // do not share card state.
    feed();
    for (const Case& c : cases) {
        Card card = vornsim::make_card(c.kind, next_serial++);
        if (c.change) c.change(card);
        place(card);
        run(kReadHeader);
        const auto& m = card.memory();
        EXPECT_EQ(blk->ret, c.ret) << c.legend;
        EXPECT_EQ(blk->reslen, c.reslen) << c.legend;
        // The serial, the counters and data blocks 0-5 are checked even on a refused header,
        // because the reslen 0 skip comes only after these checks.
        EXPECT_EQ(blk->serialno, card.serial()) << c.legend;
        EXPECT_EQ(blk->counta, card.counter(0)) << c.legend;
        EXPECT_EQ(blk->countb, card.counter(1)) << c.legend;
        EXPECT_EQ(blk->countc, card.counter(2)) << c.legend;
        EXPECT_EQ(blk->countd, card.counter(3)) << c.legend;
        // 48 bytes are six 8-byte data blocks.
        EXPECT_EQ(std::memcmp(blk->carddata, &m[cb::kData], 48), 0) << c.legend << ": data blocks 0-5";
        if (c.reslen == 0) continue;
        std::vector<uint8_t> header(16, 0);
        // For a client header, the expected 16 bytes are the card's blocks 8 and 9 starting at
        // kApp; otherwise they are all zero.
        if (c.header_of_client) header.assign(m.begin() + cb::kApp, m.begin() + cb::kApp + 16);
        EXPECT_EQ(std::vector<uint8_t>(blk->resdata, blk->resdata + 16), header) << c.legend;
        EXPECT_EQ(std::memcmp(blk->apptag, header.data(), 8), 0) << c.legend;
        // The generation word is bytes 8 and 9 of the header, low byte first, so an all-zero
        // header gives 0.
        EXPECT_EQ(blk->appgen, header[8] | header[9] << 8) << c.legend;
    }
}

TEST_F(CardRead, RefusedHeaderLeavesOrKeepsFields) {
    feed();
    place(CardKind::Issued);
    ASSERT_EQ(run_with_param(kReadHeader, 0), RET_OK);
    // The whole image is 2048 bytes, 256 blocks of 8, and the later check compares it in full.
    const std::vector<uint8_t> image(prim().cardimage().cardbuf, prim().cardimage().cardbuf + 2048);
    // A copy of the shared block, so any field the refused read writes shows up as a difference.
    const VORNSHM before = *blk;

    // Another issuer: nothing of the card reaches the block or the image.
    Card foreign = vornsim::make_card(CardKind::Blank, next_serial++);
    // Bytes 16-19 and all four counters differ from the first card, so any value copied from this
    // card would be caught below.
    std::memcpy(&foreign.memory()[16], "ABC ", 4);
    set_counters(foreign, 0x1111, 0x2222, 0x3333, 0x4444);
    place(foreign);
    EXPECT_EQ(run_with_param(kReadHeader, 0), RET_BADHEADER);
    EXPECT_EQ(blk->counta, before.counta);
    EXPECT_EQ(blk->countd, before.countd);
    EXPECT_EQ(blk->cardconf, before.cardconf);
    EXPECT_EQ(blk->appgen, before.appgen);
    EXPECT_EQ(std::memcmp(blk->apptag, before.apptag, 8), 0);
    EXPECT_EQ(std::memcmp(blk->carddata, before.carddata, sizeof blk->carddata), 0);
    EXPECT_EQ(std::vector<uint8_t>(prim().cardimage().cardbuf, prim().cardimage().cardbuf + 2048), image);

    // A above B: the read fails, the counters and the configuration word are reported.
    Card ahead = vornsim::make_card(CardKind::Issued, next_serial++);
    // A at 0xFFEF is one above B at 0xFFEE.
    set_counters(ahead, 0xFFEF, 0xFFEE, 0xFFF0, 0xFFF0);
    const uint8_t conf[4] = {0x12, 0x34, 0x56, 0x78};
    // The four bytes at offset 44 come back as the configuration word, most significant byte
    // first: 0x12345678.
    std::memcpy(&ahead.memory()[44], conf, 4);
    place(ahead);
    EXPECT_EQ(run_with_param(kReadHeader, 0), RET_COUNTERS);
    EXPECT_EQ(blk->counta, 0xFFEF);
    EXPECT_EQ(blk->countb, 0xFFEE);
    EXPECT_EQ(blk->cardconf, 0x12345678u);
}

TEST_F(CardRead, AllPagesOfTheSameCard) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    // Drops the commands sent during start(), so the page log holds only this read.
    reader.clear_commands();
    // One page read fails through all of the read primitive's attempts: the same page
    // is tried again after an adjustment, none is skipped.
    reader.script({rwans::ERR_1A, 0x01, {}, false, false, rwcmd::READ, 4});
    run(kReadAll);
    EXPECT_EQ(blk->ret, RET_OK);
    // retsub is the number of the last page read, here page 15.
    EXPECT_EQ(blk->retsub, 15);
    EXPECT_EQ(carddata(), card_data_area());
    std::vector<int> pages;
    // Page p starts at card block 16 * p: 16 for page 1 and 240 for page 15.
    for (int p = 1; p <= 15; ++p) pages.push_back(16 * p);
    std::vector<int> read = pages_read();
    // The four scripted failures are all at block 16. The 15 good reads follow, starting again at
    // block 16.
    ASSERT_EQ(read.size(), 4u + 15u);
    EXPECT_EQ(std::vector<int>(read.begin(), read.begin() + 4), std::vector<int>(4, 16));
    EXPECT_EQ(std::vector<int>(read.begin() + 4, read.end()), pages) << "the failed page is the one read next";

    // The card was exchanged after the header read: nothing is read.
    place(CardKind::Issued);
    reader.clear_commands();
    run(kReadAll);
    EXPECT_EQ(blk->ret, RET_OTHERCARD);
    EXPECT_TRUE(pages_read().empty());
    EXPECT_TRUE(reader_commands(rwcmd::SELECT).empty());
}

TEST_F(CardRead, SelectedPagesThenCarrierOff) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    struct Case {
        const char* legend;
        uint32_t mask;
        std::vector<int> pages;
        uint8_t ret, retsub;
    } cases[] = {
        {"no page: ret stays 'reading'", 0, {}, RET_READING, 0},
        {"pages 1 and 15", (1u << 0) | (1u << 14), {16, 240}, RET_OK, 15},
        {"bit 15 and above are ignored", 0xFFFF8000u | (1u << 3), {64}, RET_OK, 4},
    };
    for (const Case& c : cases) {
        // Zeroed so that a page left unread cannot match by bytes from an earlier case.
        std::memset(blk->carddata, 0, sizeof blk->carddata);
        reader.clear_commands();
        run_with_param(kReadSelect, c.mask);
        EXPECT_EQ(blk->ret, c.ret) << c.legend;
        EXPECT_EQ(blk->retsub, c.retsub) << c.legend;
        EXPECT_EQ(pages_read(), c.pages) << c.legend;
        const auto cmds = reader.commands();
        ASSERT_FALSE(cmds.empty());
        // Even with no page selected, carrier off is the last command sent to the reader.
        EXPECT_EQ(cmds.back(), std::vector<uint8_t>{rwcmd::CARRIER_OFF}) << c.legend;
        const auto area = card_data_area();
        for (int page : c.pages) {
            // The carddata offset of a page is its first block times 8, less kData. Each page is
            // 128 bytes, 16 blocks.
            const int off = page * 8 - cb::kData;
            EXPECT_EQ(std::memcmp(blk->carddata + off, &area[off], 128), 0) << c.legend << " page " << page / 16;
        }
    }
}

TEST_F(CardRead, PageIndexIsClamped) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    struct Case {
        int index, block;
    } cases[] = {{-3, 16}, {0, 16}, {14, 240}, {20, 240}};
    for (const Case& c : cases) {
        reader.clear_commands();
        EXPECT_EQ(prim().rfid_readdata(c.index), 0) << c.index;
        EXPECT_EQ(pages_read(), std::vector<int>{c.block}) << c.index;
        const auto m = card();
        // The image is indexed by card block times 8, whereas carddata starts at kData.
        EXPECT_EQ(std::memcmp(prim().cardimage().cardbuf + c.block * 8, &m[c.block * 8], 128), 0) << c.index;
    }
}

TEST_F(CardRead, FailedFeedReadsNothing) {
    place(CardKind::Blank);
    // With the hopper at 0, the feed has no card to take.
    unit->set_hopper(0);
    clear_log();
    const uint8_t ret = run_with_param(kFeedNew, 0);
    EXPECT_NE(ret, RET_OK);
    EXPECT_NE(ret, RET_BLANK);
    // No REQUEST command shows that the failed feed never reached the card.
    EXPECT_TRUE(reader_commands(rwcmd::REQUEST).empty()) << "no card was taken up";
    EXPECT_TRUE(pages_read().empty());
}

}  // namespace
