// Pure card rules: counters' verdict, classes of page 0, the generation word, block
// ranges and the option bits of a card write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card/block_range.h"
#include "card/card_class.h"
#include "card/generation.h"
#include "contract/vornshm.h"

namespace {

using cardclass::CardClass;

// A above B always fails, whatever C is. Otherwise an odd C means void, and A below B means an
// unfinished write. When both hold, void is reported.
TEST(CardCounters, Verdicts) {
    struct Case {
        const char* legend;
        uint16_t a, b, c;
        uint8_t ret;
        bool fails;
    } cases[] = {
        {"equal, C even", 0xFFEF, 0xFFEF, 0xFFF0, RET_OK, false},
        {"fresh card", 0xFFF0, 0xFFF0, 0xFFF0, RET_OK, false},
        {"A below B: unfinished write", 0xFFEE, 0xFFEF, 0xFFF0, RET_UNFINISHED, false},
        {"C odd: void", 0xFFEF, 0xFFEF, 0xFFEF, RET_VOID, false},
        {"void reported over unfinished", 0xFFEE, 0xFFEF, 0xFFEF, RET_VOID, false},
        {"A above B fails", 0xFFF0, 0xFFEF, 0xFFF0, RET_COUNTERS, true},
        {"A above B fails even when void", 0x0002, 0x0001, 0x0001, RET_COUNTERS, true},
        {"compared unsigned", 0x8000, 0x7FFF, 0x0000, RET_COUNTERS, true},
    };
    // In "compared unsigned", 0x8000 as a signed 16-bit value would be negative and below 0x7FFF.
    // Compared unsigned it is above, so the verdict must fail.
    for (const Case& c : cases) {
        const cardclass::CounterVerdict v = cardclass::judge_counters(c.a, c.b, c.c);
        EXPECT_EQ(v.ret, c.ret) << c.legend;
        EXPECT_EQ(v.fails, c.fails) << c.legend;
    }
}

// Page 0 of a blank card; each case changes a few bytes of it.
std::vector<uint8_t> blank_page() {
    // One 128-byte page: a 4-byte mark at 16, four counters of FFF0 from 48, an 8-byte tag at 64,
    // then AA 55 at 72 and FF up to byte 127.
    std::vector<uint8_t> p(128, 0x00);
    std::memcpy(&p[16], "RZT ", 4);
    const uint8_t counters[8] = {0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0};
    std::memcpy(&p[48], counters, 8);
    std::memcpy(&p[64], "TorvaneK", 8);
    p[72] = 0xAA;
    p[73] = 0x55;
    for (int i = 74; i < 128; ++i) p[i] = 0xFF;
    return p;
}

// Only the two exact tags at 64 give blank or interim, compared with case; any other tag gives
// issued. A blank or interim tag on a page whose counters moved, or whose bytes from 72 on differ
// from the pattern, gives inconsistent.
TEST(CardClassify, PageZeroTable) {
    struct Case {
        const char* legend;
        std::vector<std::pair<int, std::string>> changes;  // card byte, new bytes
        CardClass cls;
    } cases[] = {
        {"blank", {}, CardClass::Blank},
        {"interim tag", {{64, "tORVANEk"}}, CardClass::Interim},
        {"client header on an unissued pattern counts as issued", {{64, "CLIENT01"}}, CardClass::Issued},
        {"tags compare with case", {{64, "torvanek"}}, CardClass::Issued},
        {"written card",
         {{64, "CLIENT01"}, {72, std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8)}},
         CardClass::Issued},
        {"written card with data in page 0", {{64, "CLIENT01"}, {120, "abcdefgh"}}, CardClass::Issued},
        {"unissued pattern, counter D stepped", {{55, "\xEF"}}, CardClass::Inconsistent},
        {"unissued pattern, counters A and B stepped", {{49, "\xEF"}, {51, "\xEF"}}, CardClass::Inconsistent},
        {"interim tag, counters stepped", {{64, "tORVANEk"}, {53, "\xEF"}}, CardClass::Inconsistent},
        {"blank tag on a written block 9", {{72, std::string("\x01\x00", 2)}}, CardClass::Inconsistent},
        {"interim tag with data in block 15",
         {{64, "tORVANEk"}, {127, std::string("\x00", 1)}},
         CardClass::Inconsistent},
        {"blank tag with data in block 10", {{80, "x"}}, CardClass::Inconsistent},
        // The classes never look at the bytes the daemon does not interpret.
        {"free bytes differ", {{0, "anything"}, {24, "free"}, {56, "free too"}}, CardClass::Blank},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> page = blank_page();
        // Each change is copied over the page in turn, so one row can patch several places.
        for (const auto& ch : c.changes) std::memcpy(&page[ch.first], ch.second.data(), ch.second.size());
        EXPECT_EQ(cardclass::classify_page0(page.data()), c.cls) << c.legend;
    }
}

TEST(CardClassify, ResultCodes) {
    EXPECT_EQ(cardclass::class_result(CardClass::Blank), RET_BLANK);
    EXPECT_EQ(cardclass::class_result(CardClass::Interim), RET_INTERIM);
    EXPECT_EQ(cardclass::class_result(CardClass::Issued), RET_OK);
    EXPECT_EQ(cardclass::class_result(CardClass::Inconsistent), RET_BADHEADER);
}

// The low 14 bits go up by one and stop at 0x3FFF; bit 14 is kept and bit 15 cleared. A word whose
// count is already at its top comes back unchanged, so 0xC005 gives 0x4006 while 0xBFFF stays
// 0xBFFF.
TEST(CardGeneration, InheritedWord) {
    struct Case {
        const char* legend;
        uint16_t appgen, written;
    } cases[] = {
        {"first inheritance", 0x0000, 0x0001},
        {"recovered card keeps its mark", 0x4005, 0x4006},
        {"bit 15 is cleared", 0x8005, 0x0006},
        {"both high bits: 14 kept, 15 cleared", 0xC005, 0x4006},
        {"count reaches its top", 0x3FFE, 0x3FFF},
        {"count at its top stays", 0x3FFF, 0x3FFF},
        {"at its top with both high bits: unchanged", 0xFFFF, 0xFFFF},
        {"at its top with bit 15 only: unchanged", 0xBFFF, 0xBFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(cardgen::inherited(c.appgen), c.written) << c.legend;
}

TEST(CardGeneration, StoredLeastSignificantByteFirst) {
    uint8_t b[2] = {0, 0};
    // Low byte first, unlike the big-endian words elsewhere: 0x4001 is stored as 01 40, and load
    // reads it back.
    cardgen::store(b, 0x4001);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[1], 0x40);
    EXPECT_EQ(cardgen::load(b), 0x4001);
}

// Data block n is card block n+10, a page holds 16 blocks, and the card ends at 256; start 10,
// count 20 covers card blocks 20-39, pages 1 and 2. A count of 0 or below runs to the end, an
// over-long range is cut at 256, and a start past the end touches no page.
TEST(CardRange, VerifiedPages) {
    struct Case {
        const char* legend;
        int start, count;
        std::vector<int> pages;
        int first, end;  // card blocks compared
    } cases[] = {
        {"data blocks 0-4 lie in page 0", 0, 5, {0}, 10, 15},
        {"card blocks 20 to 39", 10, 20, {1, 2}, 20, 40},
        {"to the end of the card", 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 10, 256},
        {"negative count means to the end", 6, -1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 16, 256},
        {"last block only", 245, 1, {15}, 255, 256},
        {"range past the end is cut", 240, 100, {15}, 250, 256},
        {"start past the end: nothing", 250, 0, {}, 260, 256},
    };
    for (const Case& c : cases) {
        const cardrange::BlockSpan s = cardrange::data_span(c.start, c.count);
        std::vector<int> pages;
        for (int p = 0; p < 16; ++p)
            if (s.touches_page(p)) pages.push_back(p);
        EXPECT_EQ(pages, c.pages) << c.legend;
        // The bounds of an empty span are not checked; the last case would give first 260 above
        // end 256.
        if (!s.empty()) {
            EXPECT_EQ(s.first, c.first) << c.legend;
            EXPECT_EQ(s.end, c.end) << c.legend;
        }
    }
}

// Write spans count data blocks and end at 246, which is 256 less 10; a count of 0 or below runs
// to 246, and a start past it gives begin above end, as in 250 to 246.
TEST(CardRange, WrittenBlocks) {
    struct Case {
        int start, count, begin, end;
    } cases[] = {
        {0, 0, 0, 246}, {0, 20, 0, 20}, {240, 100, 240, 246}, {250, 0, 250, 246}, {245, 1, 245, 246}, {10, -5, 10, 246},
    };
    for (const Case& c : cases) {
        const cardrange::DataSpan s = cardrange::write_span(c.start, c.count);
        EXPECT_EQ(s.begin, c.begin) << c.start << "+" << c.count;
        EXPECT_EQ(s.end, c.end) << c.start << "+" << c.count;
    }
}

// Byte 0 holds five option bits (0x01 to 0x10), byte 1 the start and byte 2 the count; 0xFF00E0E0
// gives start 0xE0 and count 0, and its other set bits mean nothing.
TEST(CardRange, WriteOptionBits) {
    const cardrange::WriteRequest none = cardrange::decode_write(0xFF00E0E0u);
    EXPECT_FALSE(none.every_block || none.step_d || none.no_verify || none.close_gap || none.client_gen)
        << "bits 5-7 and 24-31 mean nothing";
    EXPECT_EQ(none.start, 0xE0);
    EXPECT_EQ(none.count, 0x00);
    const struct {
        uint32_t bit;
        bool cardrange::WriteRequest::*field;
    } bits[] = {
        {0x01, &cardrange::WriteRequest::every_block}, {0x02, &cardrange::WriteRequest::step_d},
        {0x04, &cardrange::WriteRequest::no_verify},   {0x08, &cardrange::WriteRequest::close_gap},
        {0x10, &cardrange::WriteRequest::client_gen},
    };
    // Each bit alone, with start 0x0A and count 0xF0, must set only its own field, so the start
    // and count bytes do not leak into the flags.
    for (const auto& b : bits) {
        const cardrange::WriteRequest w = cardrange::decode_write(b.bit | 0x00F00A00u);
        EXPECT_TRUE(w.*b.field) << std::hex << b.bit;
        int set = w.every_block + w.step_d + w.no_verify + w.close_gap + w.client_gen;
        EXPECT_EQ(set, 1) << std::hex << b.bit;
        EXPECT_EQ(w.start, 0x0A);
        EXPECT_EQ(w.count, 0xF0);
    }
}

}  // namespace
