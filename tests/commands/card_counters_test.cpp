// Counter operations on a card: closing the gap between counters A and B after a write,
// counter recovery (ATOM_RECOVERCOUNTER), voiding (ATOM_VOIDCARD) and the client's
// counter step (CMD_RFID_COUNT), with cards whose counters do not move as asked.
#include <gtest/gtest.h>

#include <vector>

#include "tests/commands/card_fixture.h"

namespace {

using vornsim::Card;
using vornsim::CardKind;
using vorntest::CardHarness;
using vorntest::write_param;
using namespace vorntest::cardcmd;

constexpr uint8_t kMaskA = 0xC0, kMaskB = 0x30, kMaskC = 0x0C;

using CardCounters = CardHarness;

// The card answers a count as done but its counters stay.
vornsim::ReaderScript stuck_counters() { return {rwans::VALUE, 0xFF, {0xEF}, false, false, rwcmd::COUNT, -1}; }

Card with_counters(CardKind kind, uint32_t serial, uint16_t a, uint16_t b, uint16_t c) {
    Card card = vornsim::make_card(kind, serial);
    const uint16_t v[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        vornbytes::put_be16(card.memory().data() + cardlay::kCounterAt + 2 * i, v[i]);
    }
    return card;
}

TEST_F(CardCounters, GapBetweenCountersAAndB) {
    struct Case {
        const char* legend;
        uint32_t bits;
        std::vector<uint8_t> counts;
        uint8_t ret;
    } cases[] = {
        {"bit 3 closes it", VORN_WRITE_CLOSE_GAP, {kMaskA, kMaskB, kMaskB, kMaskB, kMaskB}, RET_OK},
        {"without bit 3 it stays", 0, {kMaskA, kMaskB}, RET_UNFINISHED},
    };
    feed();
    for (const Case& c : cases) {
        Card card3 = vornsim::make_card(CardKind::Issued, next_serial++);
        card3.step_counter(0, nullptr);  // counter B three above A
        card3.step_counter(0, nullptr);
        card3.step_counter(0, nullptr);
        place(card3);
        ASSERT_EQ(run_with_param(kReadHeader, 0), RET_UNFINISHED) << c.legend;
        client_wants({}, "GAPTEST1");
        clear_log();
        EXPECT_EQ(run_with_param(kWriteAll, write_param(c.bits, 245, 1)), c.ret) << c.legend;
        EXPECT_EQ(counts_sent(), c.counts) << c.legend;
        EXPECT_EQ(counter(1) - counter(0), c.ret == RET_OK ? 0 : 3) << c.legend;
        EXPECT_EQ(blk->counta, counter(0)) << c.legend << ": the block shows the card's counters";
        EXPECT_EQ(blk->countb, counter(1)) << c.legend;
    }
}

// Bit 3 costs exchanges only where there is a gap to close: on a card whose counters A
// and B are equal after the write, the write makes the very exchanges it makes without
// bit 3, with one header read after counter B; after closing a gap, one more.
TEST_F(CardCounters, GapClosingReadsTheHeaderAgainOnlyAfterSteps) {
    struct Case {
        const char* legend;
        int gap;
        uint32_t bits;
        int header_reads_after_b;
    } cases[] = {
        {"no gap, without bit 3", 0, 0, 1},
        {"no gap, bit 3: nothing to close", 0, VORN_WRITE_CLOSE_GAP, 1},
        {"a gap of 2 closed", 2, VORN_WRITE_CLOSE_GAP, 2},
    };
    feed();
    std::vector<uint8_t> plain;  // the reader command codes of the write without bit 3
    size_t plain_frames = 0;
    for (const Case& c : cases) {
        Card card = vornsim::make_card(CardKind::Issued, next_serial++);
        for (int i = 0; i < c.gap; ++i) card.step_counter(0, nullptr);  // counter B above A
        place(card);
        run_with_param(kReadHeader, 0);
        client_wants({}, "GAPTEST3");
        clear_log();
        unit->clear_frames();
        EXPECT_EQ(run_with_param(kWriteAll, write_param(c.bits, 245, 1)), RET_OK) << c.legend;
        const auto sent = reader.commands();
        int after_b = -1;  // header reads from the write's own step of counter B on
        for (const auto& cmd : sent) {
            if (cmd.size() > 2 && cmd[0] == rwcmd::COUNT && cmd[2] == kMaskB && after_b < 0) after_b = 0;
            const bool header_read = cmd.size() > 2 && cmd[0] == rwcmd::READ && cmd[1] == 0 && cmd[2] == 0;
            if (header_read && after_b >= 0) ++after_b;
        }
        EXPECT_EQ(after_b, c.header_reads_after_b) << c.legend;
        if (c.gap != 0) continue;
        // The codes alone: the tag key in a select differs from card to card.
        std::vector<uint8_t> codes;
        for (const auto& cmd : sent) codes.push_back(cmd.empty() ? 0 : cmd[0]);
        if (c.bits == 0) {
            plain = codes;
            plain_frames = unit->frames().size();
            continue;
        }
        EXPECT_EQ(codes, plain) << c.legend;
        EXPECT_EQ(unit->frames().size(), plain_frames) << c.legend << ": exchanges with the unit";
    }
}

TEST_F(CardCounters, CounterRecovery) {
    struct Case {
        const char* legend;
        Card card;
        bool stuck;
        std::vector<uint8_t> counts;
        uint8_t ret;
    } cases[] = {
        {"consistent: nothing to step",
         with_counters(CardKind::Issued, 0x100, 0xFFEF, 0xFFEF, 0xFFF0),
         false,
         {},
         RET_OK},
        {"B two above A, void",
         with_counters(CardKind::Issued, 0x101, 0xFFED, 0xFFEF, 0xFFEF),
         false,
         {kMaskB, kMaskB, kMaskC},
         RET_OK},
        {"counter C at 0", with_counters(CardKind::Issued, 0x102, 0xFFEE, 0xFFEF, 0x0000), false, {}, RET_COUNTERS},
        {"counter A at 0", with_counters(CardKind::Issued, 0x103, 0x0000, 0x0001, 0xFFF0), false, {}, RET_COUNTERS},
        {"A above B", with_counters(CardKind::Issued, 0x104, 0xFFF0, 0xFFEF, 0xFFF0), false, {}, RET_COUNTERS},
        {"the gap never shrinks: gap plus 2 steps",
         with_counters(CardKind::Issued, 0x105, 0xFFEE, 0xFFEF, 0xFFF0),
         true,
         {kMaskB, kMaskB, kMaskB},
         RET_COUNTERS},
        {"a gap no writes could leave: refused, nothing stepped",
         with_counters(CardKind::Issued, 0x106, 0x0010, 0xFFEF, 0xFFF0),
         false,
         {},
         RET_COUNTERS},
    };
    feed();
    for (const Case& c : cases) {
        place(c.card);
        run_with_param(kReadHeader, 0);
        if (c.stuck) reader.script(stuck_counters());
        clear_log();
        EXPECT_EQ(run_with_param(kRecoverCounter, 0), c.ret) << c.legend;
        reader.clear_scripts();
        EXPECT_EQ(counts_sent(), c.counts) << c.legend;
        EXPECT_TRUE(blocks_written().empty()) << c.legend;
        if (c.ret != RET_OK) continue;
        EXPECT_EQ(counter(0), counter(1)) << c.legend;
        EXPECT_EQ(counter(2) & 1, 0) << c.legend;
        EXPECT_EQ(blk->appgen, vornsim::kIssuedGen) << c.legend << ": ends with a full header read";
        EXPECT_TRUE(reader_commands(rwcmd::SELECT).empty()) << c.legend << ": no adjustment";
    }
}

// A card whose counter B lies tens of thousands above A would have the daemon step
// it for hours: a write leaves such a gap as it is, a recovery refuses the card.
TEST_F(CardCounters, GapNoWritesCouldLeaveIsNotStepped) {
    feed();
    place(with_counters(CardKind::Issued, 0x107, 0x0010, 0xFFEF, 0xFFF0));
    ASSERT_EQ(run_with_param(kReadHeader, 0), RET_UNFINISHED);
    client_wants({}, "GAPTEST2");
    clear_log();
    EXPECT_EQ(run_with_param(kWriteAll, write_param(VORN_WRITE_CLOSE_GAP, 245, 1)), RET_UNFINISHED)
        << "written, the gap reported";
    EXPECT_EQ(counts_sent(), (std::vector<uint8_t>{kMaskA, kMaskB}));
    clear_log();
    EXPECT_EQ(run_with_param(kRecoverCard, 0), RET_COUNTERS);
    EXPECT_TRUE(counts_sent().empty());
    EXPECT_TRUE(blocks_written().empty());
}

TEST_F(CardCounters, Voiding) {
    struct Case {
        const char* legend;
        Card card;
        bool stuck;
        std::vector<uint8_t> counts;
        uint8_t ret;
    } cases[] = {
        {"consistent card: one step", vornsim::make_card(CardKind::Issued, 0x200), false, {kMaskC}, RET_OK},
        {"already void", vornsim::make_card(CardKind::Void, 0x201), false, {}, RET_VOID},
        {"counter C at 0", with_counters(CardKind::Issued, 0x202, 0xFFEF, 0xFFEF, 0x0000), false, {}, RET_VOID},
        {"C never turns odd: five steps",
         vornsim::make_card(CardKind::Issued, 0x203),
         true,
         {kMaskC, kMaskC, kMaskC, kMaskC, kMaskC},
         RET_VOID},
    };
    feed();
    for (const Case& c : cases) {
        place(c.card);
        run_with_param(kReadHeader, 0);
        if (c.stuck) reader.script(stuck_counters());
        clear_log();
        EXPECT_EQ(run_with_param(kVoidCard, 0), c.ret) << c.legend;
        reader.clear_scripts();
        EXPECT_EQ(counts_sent(), c.counts) << c.legend;
        if (c.ret == RET_OK) {
            EXPECT_EQ(counter(2) & 1, 1) << c.legend;
        }
    }
}

TEST_F(CardCounters, ClientStepsOneCounter) {
    place(CardKind::Issued);
    ASSERT_EQ(start(), RET_OK);
    struct Case {
        uint32_t param;
        uint8_t mask;
        uint8_t ret;
    } cases[] = {
        {3, 0x03, RET_OK},      // counter D is only reported
        {6, kMaskC, RET_VOID},  // bits 0-1 only: index 2, the card is now void
    };
    for (const Case& c : cases) {
        const uint16_t d = counter(3), cc = counter(2);
        clear_log();
        EXPECT_EQ(run_with_param(kCount, c.param), c.ret) << c.param;
        EXPECT_EQ(counts_sent(), std::vector<uint8_t>{c.mask}) << c.param;
        EXPECT_EQ(blk->countd, counter(3)) << c.param;
        EXPECT_EQ(blk->countc, counter(2)) << c.param;
        EXPECT_EQ(counter(3) + counter(2), d + cc - 1) << c.param;
    }
}

}  // namespace
