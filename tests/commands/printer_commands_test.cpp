// Single printer commands against the simulated unit: the frame each request puts on
// the wire, the result it leaves, the feed flag that adjust reports, and the reply
// waits (insert takes the first reply, every other command waits out 'still working').
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/unit_codes.h"
#include "tests/support/daemon_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PrinterCommands : public vorntest::DaemonHarness {
protected:
    // Frames the handler sent, without the reader status query that precedes every request.
    std::vector<vornsim::RequestFrame> printer_frames() const {
        std::vector<vornsim::RequestFrame> out;
        for (const auto& f : unit->frames())
            if (f.cmd != unitcmd::RFID) out.push_back(f);
        return out;
    }

    Bytes last_adjust_payload() {
        unit->clear_frames();
        daemon->cmd_prt_adjust();
        const auto f = frames_of(unitcmd::ADJUST);
        return f.empty() ? Bytes{} : f.back().payload;
    }
};

struct WireCase {
    const char* legend;
    uint8_t code;
    uint32_t param;
    uint8_t unitcode;
    Bytes payload;
    uint8_t ret;
    const char* data = "";  // reply data left in resdata
};

// One request per command-table code, in an order the simulated printer accepts: a card
// is fed, brought to the antenna and ejected before the rollers are cleaned.
TEST_F(PrinterCommands, EachCodeSendsOneFrameAndLeavesTheUnitsResult) {
    bring_up();
    const WireCase cases[] = {
        {"open", CMD_PRT_OPEN, 0, 0xD0, {0x31}, RET_OK},
        {"config from param bits", CMD_PRT_CONFIG, 0x6, 0x78, {0x3C, 0x30, 0x33, 0x30, 0x30, 0x30}, RET_OK},
        {"init without bit 0", CMD_PRT_INIT, 0xFFFFFFFE, 0x10, {0x30}, RET_OK},
        {"init with bit 0", CMD_PRT_INIT, 0x1, 0x10, {0x31}, RET_OK},
        {"eject with no card inside", CMD_PRT_EJECT, 0, 0x80, {}, RET_CLASS_3},
        {"feed", CMD_PRT_FEED, 0, 0xB0, {0x31}, RET_OK},
        {"adjust after a feed", CMD_PRT_ADJUST, 0, 0xD2, {0x31}, RET_OK},
        {"eject", CMD_PRT_EJECT, 0, 0x80, {}, RET_OK},
        {"clean", CMD_PRT_CLEAN, 0, 0xA0, {}, RET_OK},
        {"stocker cleaning", CMD_PRT_CLEANSTOCKER, 0, 0xA1, {0x30}, RET_OK},
        {"cancel", CMD_PRT_CANCEL, 0, 0x40, {}, RET_OK},
        {"version", CMD_PRT_VERSION, 0, 0xF0, {}, RET_OK, "VSIM1.00"},
        {"close", CMD_PRT_CLOSE, 0, 0xD0, {0x30}, RET_OK},
    };
    for (const WireCase& c : cases) {
        unit->clear_frames();
        blk->param = c.param;
        blk->retsub = 0x55;
        EXPECT_EQ(run(c.code), 0) << c.legend;
        const auto sent = printer_frames();
        ASSERT_EQ(sent.size(), 1u) << c.legend;
        EXPECT_EQ(sent[0].cmd, c.unitcode) << c.legend;
        EXPECT_EQ(sent[0].payload, c.payload) << c.legend;
        EXPECT_EQ(blk->ret, c.ret) << c.legend;
        EXPECT_EQ(blk->retsub, 0) << c.legend;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(blk->resdata), blk->reslen), c.data) << c.legend;
    }
}

TEST_F(PrinterCommands, AdjustReportsWhetherTheCardMovedSinceTheAntenna) {
    bring_up();
    EXPECT_EQ(last_adjust_payload(), Bytes{0x31}) << "right after start";
    EXPECT_EQ(last_adjust_payload(), Bytes{0x31}) << "adjust itself leaves the flag alone";

    struct Step {
        const char* legend;
        int (ICCDAEMON::*command)();
        Bytes adjust;
    } steps[] = {
        {"insert", &ICCDAEMON::cmd_prt_insert, {0x31}},     {"feed", &ICCDAEMON::cmd_prt_feed, {0x31}},
        {"whole image", &ICCDAEMON::cmd_prt_image, {0x31}}, {"partial image", &ICCDAEMON::cmd_prt_partimage, {0x31}},
        {"open", &ICCDAEMON::cmd_prt_open, {0x30}},         {"eject", &ICCDAEMON::cmd_prt_eject, {0x30}},
    };
    blk->imgw = 8;
    blk->imgh = 1;
    unit->offer_card();  // the insert takes it at once and holds it
    for (const Step& s : steps) {
        prim().cardimage().needfeedforantenna = false;  // as the antenna adjustment leaves it
        (daemon.get()->*s.command)();
        EXPECT_EQ(last_adjust_payload(), s.adjust) << "after " << s.legend;
    }

    // A feed that fails (empty hopper) may still have moved the mechanism.
    unit->remove_card();
    unit->set_hopper(0);
    prim().cardimage().needfeedforantenna = false;
    EXPECT_EQ(daemon->cmd_prt_feed(), -1);
    EXPECT_EQ(last_adjust_payload(), Bytes{0x31}) << "after a failed feed";
}

TEST_F(PrinterCommands, InsertTakesTheFirstReplyOthersWaitWhileTheUnitWorks) {
    bring_up();
    struct Case {
        const char* legend;
        int (ICCDAEMON::*command)();
        uint8_t unitcode;
        size_t enqs;
        uint8_t ret;
        int result;
    } cases[] = {
        {"open waits out three busy replies", &ICCDAEMON::cmd_prt_open, unitcmd::OPENCLOSE, 4, RET_OK, 0},
        {"insert reports the busy unit", &ICCDAEMON::cmd_prt_insert, unitcmd::INSERT, 1, RET_BUSY, 1},
        {"cancel waits as well", &ICCDAEMON::cmd_prt_cancel, unitcmd::CANCEL, 4, RET_OK, 0},
    };
    for (const Case& c : cases) {
        unit->set_busy_for(c.unitcode, 3, 0);
        const size_t before = unit->enq_count();
        EXPECT_EQ((daemon.get()->*c.command)(), c.result) << c.legend;
        EXPECT_EQ(unit->enq_count() - before, c.enqs) << c.legend;
        EXPECT_EQ(blk->ret, c.ret) << c.legend;
    }
    EXPECT_EQ(blk->rps3, unitstat::DETAIL_DONE);
}

TEST_F(PrinterCommands, UnitThatNeverAcknowledgesGivesNoAnswer) {
    bring_up();
    vornsim::Fault refuse;
    refuse.kind = vornsim::FaultKind::Refuse;
    refuse.count = 3;
    unit->add_fault(refuse);
    EXPECT_EQ(daemon->cmd_prt_close(), -1);
    EXPECT_EQ(blk->ret, RET_NOANSWER);
    EXPECT_EQ(blk->statflag & VORN_STAT_ALIVE, 0);
    EXPECT_EQ(frames_of(unitcmd::OPENCLOSE).size(), 3u) << "three transmissions";
}

}  // namespace
