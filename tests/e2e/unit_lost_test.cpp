// A unit lost in the middle of a card read or write, with the real daemon: the client
// must be able to tell from the block that the command failed, however soon the daemon
// goes back to bringing the unit up. The unit is lost by taking no frame any more (each
// is refused): the daemon meets it exactly as a silent unit, but gives up within
// seconds instead of after minutes of retries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "contract/vornshm.h"
#include "link/reader_codes.h"
#include "sim/deck.h"
#include "sim/reader.h"
#include "tests/e2e/daemon_process.h"

namespace {

using namespace vorntest;

constexpr uint8_t kFeedNew = ATOM_FEEDNEW;
constexpr uint8_t kReadHeader = ATOM_READHEADER;
constexpr uint8_t kReadAll = ATOM_READALL;
constexpr uint8_t kWriteAll = ATOM_WRITEALL;
constexpr int kCommandMs = 120000;  // a lost unit ends a command only after every retry
constexpr int kClientLookMs = 100;  // a client looks at the block this soon after seqno moved

class UnitLost : public DaemonWithUnit {
protected:
    vornsim::UnitOptions unit_options() override {
        vornsim::UnitOptions o;
        auto through_deck = deck.hook(reader);
        o.reader = [this, through_deck](const uint8_t* data, size_t len) {
            // The unit is lost while it works on the n-th reader command of that code.
            if (len > 0 && data[0] == lost_on && --lost_after == 0) lose_unit();
            return through_deck(data, len);
        };
        return o;
    }
    void SetUp() override {
        const vornsim::Card card = vornsim::make_card(vornsim::CardKind::Issued, 0x31C40001);
        deck.add(card);
        deck.put_at_antenna(reader, card.serial());
        DaemonWithUnit::SetUp();
    }
    void lose_unit() {
        vornsim::Fault refuse;
        refuse.kind = vornsim::FaultKind::Refuse;
        refuse.count = 1000000;
        unit->add_fault(refuse);
    }
    uint8_t run(uint8_t cmd, uint32_t param, int ms) {
        b->param = param;
        EXPECT_TRUE(request(b, cmd, ms)) << "command " << int(cmd) << " did not end";
        return b->ret;
    }

    vornsim::Deck deck;
    vornsim::Reader reader;
    std::atomic<uint8_t> lost_on{0};
    std::atomic<int> lost_after{0};
};

TEST_F(UnitLost, MidReadOrWriteTheLossStaysVisible) {
    struct Case {
        const char* legend;
        uint8_t reader_cmd;  // the unit is lost at the third of these
        uint8_t cmd;
        void (*prepare)(VORNSHM*);
    } cases[] = {
        {"read", rwcmd::READ, kReadAll, nullptr},
        {"write", rwcmd::WRITE, kWriteAll,
         [](VORNSHM* blk) {
             for (size_t i = 0; i < sizeof blk->carddata; i += 64) blk->carddata[i] ^= 0x5A;
             std::memcpy(blk->apptag, "NEWHEAD1", 8);
         }},
    };
    ASSERT_TRUE(wait_alive(b, 5000));
    ASSERT_EQ(run(kFeedNew, 0, 30000), RET_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_EQ(run(kReadHeader, 0, 30000), RET_OK);
        ASSERT_EQ(run(kReadAll, 0, 30000), RET_OK);
        if (c.prepare) c.prepare(b);
        lost_after = 3;
        lost_on = c.reader_cmd;

        ASSERT_TRUE(request(b, c.cmd, kCommandMs)) << daemon.err().substr(daemon.err().size() - 2000);
        EXPECT_EQ(b->ret, RET_NOANSWER) << "at once";
        EXPECT_EQ(b->statflag & VORN_STAT_ALIVE, 0) << "at once";
        std::this_thread::sleep_for(std::chrono::milliseconds(kClientLookMs));
        EXPECT_EQ(b->ret, RET_NOANSWER) << "the bring-up after the loss kept it";
        EXPECT_EQ(b->statflag & VORN_STAT_ALIVE, 0);
        lost_on = 0;

        // Back again: brought up, and the next status query reports as always.
        unit->clear_faults();
        EXPECT_TRUE(wait_alive(b, 60000));
        EXPECT_TRUE(wait_until([&] { return b->ret == RET_OK; }, 10000)) << int(b->ret);
    }
}

}  // namespace
