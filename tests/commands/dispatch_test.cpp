// Dispatch and the block protocol, with the daemon in this process and the simulated
// unit behind a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>

#include "link/reader_codes.h"
#include "link/unit_codes.h"
#include "tests/support/daemon_harness.h"

namespace {

using vorntest::DaemonHarness;

// Short names for the command codes passed to run(), so each case reads as the request the client
// would make.
constexpr uint8_t kPrinterStatus = CMD_PRT_STATUS;
constexpr uint8_t kExit = CMD_EXIT;
constexpr uint8_t kReaderStatus = CMD_RFID_STAT;

using Dispatch = DaemonHarness;

// The expected block is zeroed with memset before its two fields are set, so padding bytes match
// too and memcmp can compare the whole struct byte for byte.
TEST_F(Dispatch, FreshBlockIsZeroButSeqnoAndBlockptr) {
    VORNSHM expected;
    std::memset(&expected, 0, sizeof expected);
    expected.seqno = 1;
    expected.blockptr = 0xFFFF;
    EXPECT_EQ(std::memcmp(blk, &expected, sizeof expected), 0);
    // A fresh block holds no request waiting for the daemon.
    EXPECT_FALSE(daemon->isupdated());
}

// Bring-up must put exactly two frames on the line, INIT then OPENCLOSE, each with the single
// payload byte '0'.
TEST_F(Dispatch, BringUpSendsInitialiseAndClose) {
    ASSERT_TRUE(daemon->hotstart());
    const auto f = unit->frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].cmd, unitcmd::INIT);
    EXPECT_EQ(f[0].payload, std::vector<uint8_t>{'0'});
    EXPECT_EQ(f[1].cmd, unitcmd::OPENCLOSE);
    EXPECT_EQ(f[1].payload, std::vector<uint8_t>{'0'});
    EXPECT_TRUE(daemon->isalive());
    EXPECT_TRUE(blk->statflag & VORN_STAT_ALIVE) << "every reply sets the alive bit";
}

// The client bumps seqno once here and run() bumps it again, so a request runs only once even when
// seqno moved twice before the daemon looked; completion adds one more.
TEST_F(Dispatch, RequestRunsOnceUnderTheBusyBitAndAdvancesSeqno) {
    bring_up();
    blk->seqno = static_cast<uint16_t>(blk->seqno + 1);  // a second bump before we look
    EXPECT_EQ(run(kPrinterStatus), 0);
    EXPECT_EQ(blk->seqno, 4) << "1, two client bumps, one completion";
    EXPECT_FALSE(daemon->isupdated());
    EXPECT_EQ(blk->ctrl & VORN_CTRL_BUSY, 0);
    EXPECT_EQ(blk->ret, RET_OK);
    // The reader status refresh always comes first, then the command's own frame.
    const auto f = unit->frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].cmd, unitcmd::RFID);
    EXPECT_EQ(f[0].payload, std::vector<uint8_t>{rwcmd::STATUS});
    EXPECT_EQ(f[1].cmd, unitcmd::STATUS);
}

// Trace: 0xFFFF plus the client's bump wraps to 0 and completion gives 1; 0xFFFE plus the bump
// gives 0xFFFF and completion wraps to 0.
TEST_F(Dispatch, SeqnoWrapsOnEitherSide) {
    bring_up();
    blk->seqno = 0xFFFF;
    EXPECT_EQ(run(kExit), 0);  // client's bump wraps to 0
    EXPECT_EQ(blk->seqno, 1);
    blk->seqno = 0xFFFE;
    EXPECT_EQ(run(kExit), 0);  // daemon's completion wraps to 0
    EXPECT_EQ(blk->seqno, 0);
    EXPECT_FALSE(daemon->isupdated());
}

// A refused request keeps the client's bump (before + 1), stays pending and sends nothing to the
// unit. Codes 0 and 0x99 are answered with RET_UNKNOWN and exec -1, while a held code returns 0
// and leaves ret untouched.
TEST_F(Dispatch, RefusedRequestsStayPending) {
    bring_up();
    struct Case {
        const char* legend;
        uint8_t cmd;
        uint8_t ctrl;
        int exec_result;
        uint8_t ret;
    } cases[] = {
        {"code 0 is never run", 0x00, 0, -1, RET_UNKNOWN},
        {"code not in the table", 0x99, 0, -1, RET_UNKNOWN},
        {"known code held by the client", kPrinterStatus, VORN_CTRL_HOLD, 0, 0x5A},
    };
    for (const Case& c : cases) {
        unit->clear_frames();
        // 0x5A is a marker: where it survives, the daemon never wrote ret.
        blk->ret = 0x5A;
        blk->ctrl = c.ctrl;
        const uint16_t before = blk->seqno;
        EXPECT_EQ(run(c.cmd), c.exec_result) << c.legend;
        EXPECT_EQ(blk->ret, c.ret) << c.legend;
        EXPECT_EQ(blk->seqno, static_cast<uint16_t>(before + 1)) << c.legend << ": not advanced";
        EXPECT_TRUE(daemon->isupdated()) << c.legend;
        EXPECT_EQ(blk->ctrl & VORN_CTRL_BUSY, 0) << c.legend;
        EXPECT_TRUE(unit->frames().empty()) << c.legend << ": nothing reaches the unit";
        // The client withdraws: puts seqno back, clears hold.
        blk->seqno = before;
        blk->ctrl = 0;
    }
    // A held request runs once the client clears the hold bit, parameters complete.
    blk->ctrl = VORN_CTRL_HOLD;
    blk->cmd = kPrinterStatus;
    blk->seqno = static_cast<uint16_t>(blk->seqno + 1);
    EXPECT_EQ(daemon->exec(), 0);
    EXPECT_TRUE(daemon->isupdated());
    blk->ctrl = 0;
    EXPECT_EQ(daemon->exec(), 0);
    EXPECT_FALSE(daemon->isupdated());
    EXPECT_EQ(blk->ret, RET_OK);
}

TEST_F(Dispatch, ExitLeavesTheStatusRefreshResult) {
    bring_up();
    unit->set_status('b', '0');
    EXPECT_EQ(run(kExit), 0);
    // The status refresh that opens every request leaves RET_CLASS_B in ret, because exit writes
    // no result of its own.
    EXPECT_EQ(blk->ret, RET_CLASS_B) << "the reader status refresh set it; exit does nothing";
    EXPECT_FALSE(daemon->isupdated());
    EXPECT_TRUE(daemon->isalive());
}

// Every unit status (class, detail) to result code and handler value.
TEST_F(Dispatch, UnitStatusToResultTable) {
    // Classes '3', '5', 0x60, 'a' and 'b' each map to their own code whatever the detail byte;
    // class '0' with detail '4' or '5' yields its own code but a handler value of 0, and any pair
    // not listed falls to RET_UNKNOWN.
    bring_up();
    struct Row {
        uint8_t rps2, rps3, ret;
        int result;
    } rows[] = {
        {'3', '0', RET_CLASS_3, -1},   {'3', '9', RET_CLASS_3, -1},  {'5', '0', RET_CLASS_5, -1},
        {0x60, '1', RET_CLASS_60, -1}, {'a', '0', RET_CLASS_A, -1},  {'b', '7', RET_CLASS_B, -1},
        {'0', '0', RET_OK, 0},         {'0', '2', RET_DETAIL_2, -1}, {'0', '4', RET_STATUS_4, 0},
        {'0', '5', RET_STATUS_5, 0},   {'0', '1', RET_UNKNOWN, -1},  {'0', 0x00, RET_UNKNOWN, -1},
        {0x00, '0', RET_UNKNOWN, -1},  {'Z', '0', RET_UNKNOWN, -1},
    };
    for (const Row& r : rows) {
        unit->set_status(r.rps2, r.rps3);
        // 0x33 is a marker that stat() must clear to 0 on every row.
        blk->retsub = 0x33;
        EXPECT_GT(prim().stat(), 0);
        EXPECT_EQ(prim().exchange().seterrcode(), r.result) << std::hex << int(r.rps2) << "/" << int(r.rps3);
        EXPECT_EQ(blk->ret, r.ret) << std::hex << int(r.rps2) << "/" << int(r.rps3);
        EXPECT_EQ(blk->retsub, 0);
        EXPECT_EQ(blk->rps2, r.rps2);
        EXPECT_EQ(blk->rps3, r.rps3);
    }
    // The unit goes back to its normal status so that later requests do not report the last row's
    // class.
    unit->clear_status();
}

// Three "still working" replies followed by the final one make four enquiries. stderr is captured
// so the "RPS1=" lines can be counted, and only the final reply may be logged.
TEST_F(Dispatch, StillWorkingRepliesArePolledEvery100ms) {
    bring_up();
    unit->set_busy_for(unitcmd::STATUS, 3, 0);
    testing::internal::CaptureStderr();
    EXPECT_GT(prim().stat(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(unit->enq_count(), 4u) << "three 'still working' replies, then the final one";
    size_t lines = 0;
    for (size_t p = err.find("RPS1="); p != std::string::npos; p = err.find("RPS1=", p + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << "only the final reply is logged";
}

// The 0xEE fill and a stale reslen of 200 must both be overwritten: every byte from the new reslen
// up to VORN_RESDATA_SIZE has to read zero.
TEST_F(Dispatch, ReplyAreaIsZeroedBeyondTheData) {
    bring_up();
    std::memset(blk->resdata, 0xEE, sizeof blk->resdata);
    blk->reslen = 200;
    EXPECT_EQ(run(kReaderStatus), 0);
    ASSERT_GT(blk->reslen, 0);
    for (int i = blk->reslen; i < VORN_RESDATA_SIZE; ++i) ASSERT_EQ(blk->resdata[i], 0) << i;
}

// An error status makes keepalive negative but keeps the unit marked alive. A silence lasting 100
// exchanges returns -1 with RET_NOANSWER and clears both isalive and the alive bit in statflag.
TEST_F(Dispatch, KeepaliveOnSilenceMarksTheUnitLost) {
    bring_up();
    unit->set_status('5', '0', 1);
    EXPECT_LT(daemon->keepalive(), 0);
    EXPECT_EQ(blk->ret, RET_CLASS_5);
    EXPECT_TRUE(daemon->isalive()) << "an error status is no reason to bring the unit up again";

    vornsim::Fault silence;
    silence.kind = vornsim::FaultKind::Silence;
    silence.count = 100;
    unit->add_fault(silence);
    EXPECT_EQ(daemon->keepalive(), -1);
    EXPECT_EQ(blk->ret, RET_NOANSWER);
    EXPECT_FALSE(daemon->isalive());
    EXPECT_EQ(blk->statflag & VORN_STAT_ALIVE, 0);
}

// run() still returns 0 and completes the request; the loss shows only in ret and in isalive.
TEST_F(Dispatch, CommandWithoutAnswerMarksTheUnitLost) {
    bring_up();
    vornsim::Fault silence;
    silence.kind = vornsim::FaultKind::Silence;
    silence.count = 100;
    unit->add_fault(silence);
    EXPECT_EQ(run(kPrinterStatus), 0);
    EXPECT_EQ(blk->ret, RET_NOANSWER);
    EXPECT_FALSE(daemon->isalive());
    EXPECT_FALSE(daemon->isupdated()) << "the request is still completed";
}

// The client must see the loss when seqno moves: ret 0x80 and the alive bit clear, even
// when the unit took the frames and only its replies were lost; the bring-up that
// follows keeps the result, the next status query replaces it.
TEST_F(Dispatch, ALostUnitStaysVisibleThroughTheBringUp) {
    // In the ShortLength case the unit accepts the frames, but every reply is cut to length 1 and
    // cannot be read.
    struct Case {
        const char* legend;
        vornsim::FaultKind kind;
    } cases[] = {
        {"silent unit", vornsim::FaultKind::Silence},
        {"replies that cannot be read", vornsim::FaultKind::ShortLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        bring_up();
        vornsim::Fault lost;
        lost.kind = c.kind;
        lost.count = 100;
        lost.length = 1;
        unit->add_fault(lost);
        EXPECT_EQ(run(kPrinterStatus), 0);
        EXPECT_EQ(blk->ret, RET_NOANSWER);
        EXPECT_EQ(blk->statflag & VORN_STAT_ALIVE, 0);
        EXPECT_FALSE(daemon->isalive());

        unit->clear_faults();
        // The bring-up after the faults are cleared does not overwrite RET_NOANSWER; the keepalive
        // status query that follows returns 0 and replaces it with RET_OK.
        ASSERT_TRUE(daemon->hotstart());
        EXPECT_EQ(blk->ret, RET_NOANSWER) << "kept through the bring-up";
        EXPECT_EQ(daemon->keepalive(), 0);
        EXPECT_EQ(blk->ret, RET_OK);
    }
}

// With an empty hopper, rps1 has bit 0x20 clear and statflag shows VORN_STAT_EMPTY; a refill of 3
// clears the flag while the alive bit stays set.
TEST_F(Dispatch, StatusFlagsFollowRps1) {
    bring_up();
    unit->set_hopper(0);
    EXPECT_EQ(run(kPrinterStatus), 0);
    EXPECT_TRUE(blk->statflag & VORN_STAT_EMPTY);
    EXPECT_EQ(blk->rps1 & 0x20, 0);
    unit->set_hopper(3);
    EXPECT_EQ(run(kPrinterStatus), 0);
    EXPECT_FALSE(blk->statflag & VORN_STAT_EMPTY);
    EXPECT_TRUE(blk->statflag & VORN_STAT_ALIVE);
}

}  // namespace
