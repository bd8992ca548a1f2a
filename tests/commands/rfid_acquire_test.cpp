// Card acquisition: the printer brings the card to the antenna, the reader is reset,
// its carrier switched on, the card requested and selected; each stage with its bound.
#include <gtest/gtest.h>

#include <string>

#include "tests/commands/rfid_fixture.h"

namespace {

using vorntest::Bytes;
using vorntest::kCardSerial;
using vorntest::kOtherSerial;
using Acquire = vorntest::RfidHarness;

// Short names for the reader command codes, so each expected command sequence below fits on one
// line.
constexpr uint8_t R = rwcmd::RESET, S = rwcmd::STATUS, C = rwcmd::CARRIER_ON, Q = rwcmd::REQUEST, L = rwcmd::SELECT;

// Collects the first payload byte of each adjust frame in order, with 0 for an empty payload. A
// check followed by a feed gives {'0', '1'}.
Bytes adjust_args(const std::vector<vornsim::RequestFrame>& frames) {
    Bytes out;
    for (const auto& f : frames) out.push_back(f.payload.empty() ? 0 : f.payload[0]);
    return out;
}

TEST_F(Acquire, NewCardIsStoredAndSelected) {
    // Any value other than 0xFFFF, so the test shows whether acquisition resets the block pointer.
    blk->blockptr = 5;
    // Stderr is captured to count the trace lines that the acquisition writes.
    testing::internal::CaptureStderr();
    EXPECT_EQ(prim().rfid_adjust(true), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err, "enter _rfid_adjust\n"), 1);
    // There is no status command and only one adjust, with '1': the card is fed to the antenna
    // without a check first.
    EXPECT_EQ(command_bytes(), (Bytes{R, C, Q, L}));
    EXPECT_EQ(adjust_args(frames_of(unitcmd::ADJUST)), Bytes{'1'});
    EXPECT_EQ(blk->serialno, kCardSerial);
    EXPECT_EQ(blk->blockptr, 0xFFFF) << "the pointer must be set again before a write";
    EXPECT_FALSE(prim().cardimage().needfeedforantenna);
    EXPECT_EQ(reader.snapshot().state, vornsim::CardState::Selected);
}

// After acquire(), the block remembers the first card's serial. A different card is refused after
// a single request, is never selected, and the stored serial stays.
TEST_F(Acquire, AnotherCardAtTheAntenna) {
    acquire();
    reader.put_card(vornsim::Card::blank(kOtherSerial));
    EXPECT_EQ(prim().rfid_adjust(false), -1);
    EXPECT_EQ(blk->ret, RET_OTHERCARD);
    EXPECT_EQ(blk->retsub, 0);
    EXPECT_EQ(count_of(Q), 1) << "no further attempts";
    EXPECT_EQ(count_of(L), 0) << "never selected";
    EXPECT_EQ(blk->serialno, kCardSerial);

    // After forget, the same call accepts the other card and stores its serial.
    forget();
    EXPECT_EQ(prim().rfid_adjust(true), 0) << "a new card is taken as it comes";
    EXPECT_EQ(blk->serialno, kOtherSerial);
    EXPECT_EQ(count_of(L), 1);
    EXPECT_EQ(reader.snapshot().state, vornsim::CardState::Selected);
}

// Positioning by the printer: which adjust argument goes out, and how a failed attempt
// looks at the reader before the next one.
TEST_F(Acquire, PositioningAttempts) {
    // Each row describes one acquisition: whether the printer holds a card, the feed flag before
    // the call and the reader scripts, followed by the expected result, adjust arguments, reader
    // commands and log lines.
    const struct {
        const char* legend;
        bool card_inside;  // false: the printer holds no card at all
        bool feed_flag;    // needfeedforantenna before the call
        std::vector<vornsim::ReaderScript> scripts;
        int result;
        uint8_t ret;
        Bytes adjust_args;
        Bytes commands;
        int clear_lines, carrier_errors;
    } rows[] = {
        {"flag set: fed at once", true, true, {}, 0, RET_OK, {'1'}, {R, C, Q, L}, 0, 0},
        {"flag clear: checked, then fed", true, false, {}, 0, RET_OK, {'0', '1'}, {R, S, C, Q, L}, 1, 0},
        {"status reports the carrier off",
         true,
         false,
         {{rwans::ERR_1A, rwdetail::CARRIER, {}, false, false, S, 1}},
         0,
         RET_OK,
         {'0', '1'},
         {R, S, C, C, Q, L},
         0,
         0},
        {"status fails for another reason",
         true,
         false,
         {{rwans::ERR_1A, 0x01, {}, false, false, S, 1}},
         0,
         RET_OK,
         {'0', '1'},
         {R, S, C, Q, L},
         0,
         0},
        {"carrier cannot be switched on meanwhile",
         true,
         false,
         {{rwans::ERR_1A, rwdetail::CARRIER, {}, false, false, S, 1}, {rwans::ERR_1A, 0x01, {}, false, false, C, -1}},
         -1,
         RET_RW_1A,
         {'0'},
         {R, S, C},
         0,
         1},
        {"no card: seven attempts",
         false,
         false,
         {},
         -1,
         RET_CLASS_3,
         {'0', '1', '1', '1', '1', '1', '1'},
         {R, S, S, S, S, S, S},
         6,
         0},
    };
    // Every row starts with an empty printer. Rows with a card feed one by calling the exchange
    // directly with the FEED command and its ON argument, which must return a positive value.
    for (const auto& row : rows) {
        unit->remove_card();
        if (row.card_inside) {
            unsigned char on = unitarg::ON;
            ASSERT_GT(prim().exchange().arbitrate(unitcmd::FEED, &on, 1), 0) << row.legend;
        }
        prim().cardimage().needfeedforantenna = row.feed_flag;
        // Scripts and the stored card are reset, so one row's failures and serial do not carry
        // into the next.
        reader.clear_scripts();
        for (const auto& s : row.scripts) reader.script(s);
        forget();
        testing::internal::CaptureStderr();
        // With the flag clear, the printer is first asked with '0' and the reader status is read
        // once before the feed with '1'. A carrier error in that status adds a second carrier-on.
        // If that carrier-on fails, the call ends with a single adjust. With no card, seven
        // adjusts ('0', then six '1') each come with a status read.
        EXPECT_EQ(prim().rfid_adjust(true), row.result) << row.legend;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(blk->ret, row.ret) << row.legend;
        EXPECT_EQ(adjust_args(frames_of(unitcmd::ADJUST)), row.adjust_args) << row.legend;
        EXPECT_EQ(command_bytes(), row.commands) << row.legend;
        EXPECT_EQ(lines(err, "CLEAR\n"), row.clear_lines) << row.legend;
        EXPECT_EQ(lines(err, "carrier-on error\n"), row.carrier_errors) << row.legend;
        // The feed flag is left set exactly when the acquisition fails, so a later attempt starts
        // with a feed.
        EXPECT_EQ(prim().cardimage().needfeedforantenna, row.result != 0) << row.legend;
    }
}

// A reset that fails once ends the call with RET_RW_5A before the printer is asked to adjust.
TEST_F(Acquire, ResetAndCarrierFailures) {
    script(R, rwans::ERR_5A, 0x00, 1);
    EXPECT_EQ(prim().rfid_adjust(true), -1);
    EXPECT_EQ(blk->ret, RET_RW_5A);
    EXPECT_TRUE(frames_of(unitcmd::ADJUST).empty()) << "nothing after a failed reset";

    forget();
    // A carrier-on that always fails is tried seven times here, each attempt logged, unlike the
    // single carrier-on after a status error in PositioningAttempts.
    fail_always(C, rwans::ERR_1A, 0x01);
    testing::internal::CaptureStderr();
    EXPECT_EQ(prim().rfid_adjust(true), -1);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr(), "carrier-on error\n"), 7);
    EXPECT_EQ(blk->ret, RET_RW_1A);
    EXPECT_EQ(count_of(C), 7);
    EXPECT_EQ(count_of(Q), 0);
}

// Request and select draw on one count of twelve attempts.
TEST_F(Acquire, RequestAndSelectShareTwelveAttempts) {
    // Failed requests and failed selects use up the same twelve attempts. Five failed requests
    // leave seven attempts, each a successful request followed by a failed select, giving 12
    // requests and 7 selects.
    const struct {
        const char* legend;
        int request_failures, select_failures;  // -1: every time
        int result;
        int requests, selects, req_lines, sel_lines;
    } rows[] = {
        {"requests always fail", -1, 0, -1, 12, 0, 12, 0},
        {"five requests fail, then every select", 5, -1, -1, 12, 7, 5, 7},
        {"eleven selects fail, the twelfth works", 0, 11, 0, 12, 12, 0, 11},
    };
    for (const auto& row : rows) {
        reader.clear_scripts();
        if (row.request_failures != 0) script(Q, rwans::ERR_1A, rwdetail::CARD_LOST, row.request_failures);
        if (row.select_failures != 0) script(L, rwans::ERR_4A, 0x01, row.select_failures);
        forget();
        testing::internal::CaptureStderr();
        EXPECT_EQ(prim().rfid_adjust(true), row.result) << row.legend;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(Q), row.requests) << row.legend;
        EXPECT_EQ(count_of(L), row.selects) << row.legend;
        EXPECT_EQ(lines(err, "req2 error\n"), row.req_lines) << row.legend;
        EXPECT_EQ(lines(err, "sel2 error\n"), row.sel_lines) << row.legend;
    }
}

// The client sequence feeds to the antenna even with the flag clear. run returns 0 whether or not
// the acquisition works, so the outcome is read from ret.
TEST_F(Acquire, AdjustSequenceFromTheClient) {
    prim().cardimage().needfeedforantenna = false;
    // Zeroed so that the serial checked afterwards must come from this run.
    blk->serialno = 0;
    EXPECT_EQ(run(ATOM_ADJUSTSEQALL), 0);
    EXPECT_EQ(blk->ret, RET_OK);
    EXPECT_EQ(blk->serialno, kCardSerial);
    EXPECT_FALSE(prim().cardimage().needfeedforantenna);
    EXPECT_EQ(adjust_args(frames_of(unitcmd::ADJUST)), Bytes{'1'}) << "the sequence feeds at once";

    forget();
    // With every reset failing, the sequence runs twelve resets in all before ending with
    // RET_RW_5A.
    fail_always(R, rwans::ERR_5A, 0x00);
    EXPECT_EQ(run(ATOM_ADJUSTSEQALL), 0);
    EXPECT_EQ(count_of(R), 12);
    EXPECT_EQ(blk->ret, RET_RW_5A);
    EXPECT_TRUE(prim().cardimage().needfeedforantenna) << "left set after the last failed attempt";
}

}  // namespace
