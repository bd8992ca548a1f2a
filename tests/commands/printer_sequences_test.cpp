// Printer sequences against the simulated unit: waiting for a card (arrival, cancel,
// unit errors, the time limit) and eject-and-close (polling until idle, failed polls,
// a unit that never becomes idle).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "link/unit_codes.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/fixed_numbers.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fixed = vorntest::fixed;

const Bytes kOpen = {0xD0, 0x31};
const Bytes kClose = {0xD0, 0x30};
const Bytes kInsert = {0x33, 0x32, 0x30, 0x30};
const Bytes kCancel = {0x40};
const Bytes kEject = {0x80};

class PrinterSequences : public vorntest::DaemonHarness {
protected:
    std::vector<Bytes> wire() const { return printer_wire(); }

    // Waits (bounded) until the unit has taken a frame of this command.
    bool wait_for_cmd(uint8_t cmd) const {
        for (int i = 0; i < 500; ++i) {
            if (!frames_of(cmd).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until n more enquiries have come in.
    bool wait_for_more_enqs(size_t n) const { return unit->wait_for_enqs(unit->enq_count() + n, 20000); }

    // Replies report 'done' even while the mechanism still works, so the command itself
    // returns at once and only the raw polls see RPS1 busy.
    void report_done_while_working() { unit->set_status(unitstat::CLASS_OK, unitstat::DETAIL_DONE, -1); }

    void bad_replies(int n) {
        vornsim::Fault f;
        f.kind = vornsim::FaultKind::BadCheck;
        f.count = n;
        unit->add_fault(f);
    }
};

TEST_F(PrinterSequences, WaitForCardEndsWithTheInsertsOutcome) {
    bring_up();
    struct Case {
        const char* legend;
        std::function<void()> prepare;
        uint8_t ret;
    } cases[] = {
        {"card offered while waiting", [this] { unit->offer_card(400); }, RET_OK},
        // The unit refuses a second card: the client learns it, although the close went well.
        {"card already held", [] {}, RET_CLASS_5},
        {"cancel bit left from before is ignored",
         [this] {
             unit->remove_card();
             unit->offer_card(300);
             blk->ctrl |= VORN_CTRL_CANCEL;
         },
         RET_OK},
    };
    for (const Case& c : cases) {
        c.prepare();
        unit->clear_frames();
        run(ATOM_WAITINSERTANDHOLD);
        EXPECT_EQ(blk->ret, c.ret) << c.legend;
        EXPECT_EQ(blk->retsub, 0) << c.legend << ": the close clears it";
        EXPECT_EQ(wire(), (std::vector<Bytes>{kOpen, kInsert, kClose})) << c.legend;
    }
    EXPECT_EQ(unit->card_position(), vornsim::CardPosition::Held);
}

TEST_F(PrinterSequences, WaitForCardStopsOnCancelOrUnitStatus) {
    bring_up();
    struct Case {
        const char* legend;
        std::function<void()> interrupt;
        uint8_t ret;
        std::vector<Bytes> frames;
    } cases[] = {
        {"client cancel", [this] { cancel(); }, RET_STOPPED, {kOpen, kInsert, kCancel, kClose}},
        // The unit drops the insert (a reset of its state) and reports class 3 once.
        {"unit reports class 3",
         [this] {
             unit->set_status('3', '0', 1);
             unit->power_off(0);
         },
         RET_CLASS_3,
         {kOpen, kInsert, kClose}},
    };
    for (const Case& c : cases) {
        unit->clear_frames();
        auto done = run_async(ATOM_WAITINSERTANDHOLD);
        ASSERT_TRUE(wait_for_cmd(unitcmd::INSERT)) << c.legend;
        ASSERT_TRUE(wait_for_more_enqs(3)) << c.legend << ": polls while waiting";
        c.interrupt();
        done.get();
        EXPECT_EQ(blk->ret, c.ret) << c.legend;
        EXPECT_EQ(wire(), c.frames) << c.legend;
        EXPECT_FALSE(unit->printer().waiting_for_card) << c.legend;
    }
}

TEST_F(PrinterSequences, WaitForCardGivesUpAfterItsTimeLimit) {
    bring_up();
    const auto t0 = std::chrono::steady_clock::now();
    run(ATOM_WAITINSERTANDHOLD);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(blk->ret, RET_STOPPED);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kOpen, kInsert, kCancel, kClose}));
    EXPECT_GE(waited.count(), fixed::kInsertWaitMs);
    EXPECT_LT(waited.count(), fixed::kInsertWaitMs + 5000) << "stops at the limit, not later";
}

TEST_F(PrinterSequences, EjectAndClosePollsUntilIdleIgnoringCancel) {
    bring_up();
    ASSERT_EQ(daemon->cmd_prt_feed(), 0);
    report_done_while_working();
    unit->set_busy_for(unitcmd::EJECT, 5, 0);
    blk->ctrl |= VORN_CTRL_CANCEL;
    unit->clear_frames();
    const size_t enqs = unit->enq_count();
    run(ATOM_EJECTANDCLOSE);
    EXPECT_EQ(blk->ret, RET_OK);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kOpen, kEject, kClose}));
    // status query, open, eject, four raw polls of a working unit and one idle, close
    EXPECT_EQ(unit->enq_count() - enqs, 9u);
    EXPECT_NE(blk->ctrl & VORN_CTRL_CANCEL, 0) << "not looked at, not cleared";
    EXPECT_EQ(unit->card_position(), vornsim::CardPosition::Ejected);
}

TEST_F(PrinterSequences, EjectAndCloseStopsOnAFailedPollWithoutClosing) {
    bring_up();
    ASSERT_EQ(daemon->cmd_prt_feed(), 0);
    report_done_while_working();
    unit->set_busy_for(unitcmd::EJECT, 0, 60000);
    unit->clear_frames();
    auto done = run_async(ATOM_EJECTANDCLOSE);
    ASSERT_TRUE(wait_for_cmd(unitcmd::EJECT));
    ASSERT_TRUE(wait_for_more_enqs(3));
    bad_replies(6);  // one raw poll: all six attempts
    done.get();
    EXPECT_EQ(blk->ret, RET_NOANSWER);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kOpen, kEject}));
    EXPECT_FALSE(daemon->isalive()) << "the unit is brought up again";
}

// A close that the unit refuses after the work is done ends with 0x83; eject-and-close
// opens again, maintenance tries the close three times.
TEST_F(PrinterSequences, RefusedCloseEndsWithClass60) {
    bring_up();
    struct Case {
        const char* legend;
        uint8_t code;
        uint8_t workcmd;
        std::vector<Bytes> frames;
    } cases[] = {
        {"eject and close", ATOM_EJECTANDCLOSE, unitcmd::EJECT, {kOpen, kEject, kClose, kOpen}},
        {"maintenance", ATOM_MAINTENANCE, unitcmd::CLEAN, {kOpen, {0xA0}, kClose, kClose, kClose}},
    };
    for (const Case& c : cases) {
        if (c.workcmd == unitcmd::EJECT) {
            ASSERT_EQ(daemon->cmd_prt_feed(), 0) << c.legend;
        }
        report_done_while_working();
        unit->set_busy_for(c.workcmd, 0, 1500);
        unit->clear_frames();
        auto done = run_async(c.code);
        ASSERT_TRUE(wait_for_cmd(c.workcmd)) << c.legend;
        ASSERT_TRUE(wait_for_more_enqs(2)) << c.legend;
        // From the raw polls on, every reply carries class '5' (detail '0').
        unit->set_status(unitstat::CLASS_5, unitstat::DETAIL_DONE, -1);
        done.get();
        EXPECT_EQ(blk->ret, RET_CLASS_60) << c.legend;
        EXPECT_EQ(wire(), c.frames) << c.legend;
        unit->clear_status();
    }
}

// A unit that answers every poll but never finishes must not hold the daemon: the
// waits end after their limit with 'no answer', so the unit is brought up again.
TEST_F(PrinterSequences, RawPollWaitsEndAtTheirLimit) {
    bring_up();
    report_done_while_working();
    struct Case {
        const char* legend;
        uint8_t busycmd;
        int (ICCDAEMON::*start)();
        int (DaemonTestAccess::*wait)(uint32_t);
    } cases[] = {
        {"eject wait for idle", unitcmd::FEED, &ICCDAEMON::cmd_prt_feed, &DaemonTestAccess::prt_waitidle},
        {"cleaning wait", unitcmd::CLEAN, &ICCDAEMON::cmd_prt_clean, &DaemonTestAccess::prt_waitclean},
    };
    for (const Case& c : cases) {
        unit->remove_card();
        unit->set_busy_for(c.busycmd, 0, 600000);
        ASSERT_EQ((daemon.get()->*c.start)(), 0) << c.legend;
        const size_t enqs = unit->enq_count();
        EXPECT_EQ((prim().*c.wait)(600), -1) << c.legend;
        EXPECT_EQ(blk->ret, RET_NOANSWER) << c.legend;
        EXPECT_GT(unit->enq_count() - enqs, 3u) << c.legend << ": kept polling until the limit";
        EXPECT_TRUE(unit->printer().busy) << c.legend;
    }
}

}  // namespace
