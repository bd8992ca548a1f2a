// The maintenance sequence against the simulated unit: cleaning to the close, failed
// polls counted over the whole cleaning, and cancel through an initialise.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "link/unit_codes.h"
#include "tests/support/daemon_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kOpen = {0xD0, 0x31};
const Bytes kClose = {0xD0, 0x30};
const Bytes kClean = {0xA0};
const Bytes kInitialise = {0x10, 0x31};

class PrinterMaintenance : public vorntest::DaemonHarness {
protected:
    std::vector<Bytes> wire() const { return printer_wire(); }

    bool wait_for_more_enqs(size_t n) const { return unit->wait_for_enqs(unit->enq_count() + n, 20000); }

    // Every attempt of this many raw polls gets a reply with a bad check byte.
    void fail_polls(int polls) {
        vornsim::Fault f;
        f.kind = vornsim::FaultKind::BadCheck;
        f.count = polls * 6;
        unit->add_fault(f);
    }
};

TEST_F(PrinterMaintenance, CleaningRunsToTheClose) {
    bring_up();
    unit->set_busy_for(unitcmd::CLEAN, 3, 300);
    run(ATOM_MAINTENANCE);
    EXPECT_EQ(blk->ret, RET_OK);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kOpen, kClean, kClose}));
    EXPECT_FALSE(unit->printer().busy);
}

// Failed polls are counted over the whole cleaning, successful polls in between or
// not: eleven are borne and the cleaning can still be cancelled; the twelfth ends it.
TEST_F(PrinterMaintenance, TwelfthFailedPollEndsTheCleaning) {
    bring_up();
    // Replies say 'done' while the rollers still turn: only RPS1 shows the work.
    unit->set_status(unitstat::CLASS_OK, unitstat::DETAIL_DONE, -1);
    unit->set_busy_for(unitcmd::CLEAN, 0, 600000);
    struct Case {
        int first, second;  // failed polls, with successful polls between the two runs
        uint8_t ret;
        std::vector<Bytes> frames;
    } cases[] = {
        {5, 6, RET_STOPPED, {kOpen, kClean, kInitialise}},
        {5, 7, RET_NOANSWER, {kOpen, kClean}},
    };
    for (const Case& c : cases) {
        unit->clear_frames();
        auto done = run_async(ATOM_MAINTENANCE);
        ASSERT_TRUE(unit->wait_for_frames(3, 20000));  // status query, open, clean
        ASSERT_TRUE(wait_for_more_enqs(3));
        fail_polls(c.first);
        ASSERT_TRUE(wait_for_more_enqs(6 * c.first + 3));
        fail_polls(c.second);
        ASSERT_TRUE(wait_for_more_enqs(6 * c.second));
        if (done.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready) cancel();
        done.get();
        EXPECT_EQ(blk->ret, c.ret) << c.first + c.second << " failed polls";
        EXPECT_EQ(wire(), c.frames) << c.first + c.second << " failed polls";
        blk->ctrl &= static_cast<uint8_t>(~VORN_CTRL_CANCEL);
    }
}

}  // namespace
