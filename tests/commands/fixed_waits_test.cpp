// The daemon's fixed waits as the unit sees them on the line: each pause measured from
// the enquiry whose reply the daemon read last to the frame (or enquiry) that follows.
// A shorter wait breaks the lower bound; the upper bound only keeps a far longer wait
// out and leaves room for a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "rfid/rfid_limits.h"
#include "tests/commands/rfid_fixture.h"
#include "tests/support/fixed_numbers.h"

namespace {

using vorntest::Bytes;
namespace fixed = vorntest::fixed;

class Waits : public vorntest::RfidHarness {
protected:
    // A frame repeated with no enquiry between the copies was sent again because its
    // acknowledgement came late; the unit then reads the copy and the enquiry together,
    // so the pause between them says nothing about the daemon's wait.
    bool frame_sent_twice() const {
        const auto frames = unit->frames();
        for (size_t i = 1; i < frames.size(); ++i) {
            const bool same = frames[i].cmd == frames[i - 1].cmd && frames[i].payload == frames[i - 1].payload;
            if (same && frames[i].enqs_before == frames[i - 1].enqs_before) return true;
        }
        return false;
    }
};

using fixed::kAnswerDelayMs;
// Room above a wait for a loaded machine, where a thread may wait its turn for a while.
constexpr long kSlackMs = 400;
// The clock of the recorded times truncates to whole milliseconds.
constexpr long kTruncationMs = 1;

void expect_pauses(const std::vector<long>& pauses, long wait_ms, const char* legend) {
    for (long p : pauses) {
        EXPECT_GE(p, wait_ms - kTruncationMs) << legend << ": a wait cut short";
        EXPECT_LT(p, wait_ms + std::max(kSlackMs, wait_ms / 2)) << legend << ": a wait too long";
    }
}

struct PauseRow {
    const char* legend;
    bool card_inside;  // a card fed in before the operation
    std::function<void()> act;
    uint8_t unitcmd;
    int first;        // first payload byte of the frames measured, -1: any
    size_t from, to;  // which of those frames follow the wait, by their order
    long wait_ms;
};

std::vector<long> slice(const std::vector<long>& all, size_t from, size_t to) {
    if (to > all.size()) return {};
    return std::vector<long>(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to));
}

// Pauses after a reply, before the next frame: reader retries, settles before a close.
TEST_F(Waits, PausesBeforeTheNextFrame) {
    const unsigned char data[rfidlim::kBlockBytes] = {1, 2, 3, 4, 5, 6, 7, 8};
    const PauseRow rows[] = {
        {"reader reset settles before the card is positioned", true, [this] { EXPECT_EQ(prim().rfid_adjust(true), 0); },
         unitcmd::ADJUST, -1, 0, 1, fixed::kResetSettleMs},
        {"positioning is retried after a pause", false,
         [this] {
             prim().cardimage().needfeedforantenna = false;
             EXPECT_NE(prim().rfid_adjust(true), 0);
         },
         unitcmd::ADJUST, -1, 1, fixed::kPositionAttempts, fixed::kPositionRetryMs},
        {"the client's adjust sequence starts again after a pause", false,
         [this] {
             fail_always(rwcmd::RESET, rwans::ERR_5A, 0);
             run(ATOM_ADJUSTSEQALL);
         },
         unitcmd::RFID, rwcmd::RESET, 1, fixed::kAdjustSeqAttempts, fixed::kAdjustSeqRetryMs},
        {"a failed page read is tried again after the card is found again", true,
         [this] {
             acquire();
             script(rwcmd::READ, rwans::ERR_1A, 0, 1);
             EXPECT_EQ(prim().rfid_read(16), 0);
         },
         unitcmd::RFID, rwcmd::READ, 1, 2, fixed::kReadRetryMs},
        {"a write answered 4A every time is begun again after a pause", true,
         [this, &data] {
             acquire();
             script(rwcmd::WRITE, rwans::ERR_4A, 0, fixed::kWriteAttempts);
             EXPECT_EQ(prim().rfid_write_oneline(10, data), 0);
         },
         unitcmd::RFID, rwcmd::WRITE, fixed::kWriteAttempts, fixed::kWriteAttempts + 1, fixed::kOnelineRetryMs},
        {"an eject settles before its close", true,
         [this] {
             run(ATOM_EJECTANDCLOSE);
             EXPECT_EQ(blk->ret, RET_OK);
         },
         unitcmd::OPENCLOSE, unitarg::OFF, 0, 1, fixed::kSettleMs},
        {"a cleaning settles before its close", false,
         [this] {
             run(ATOM_MAINTENANCE);
             EXPECT_EQ(blk->ret, RET_OK);
         },
         unitcmd::OPENCLOSE, unitarg::OFF, 0, 1, fixed::kSettleMs},
    };
    for (const PauseRow& row : rows) {
        SCOPED_TRACE(row.legend);
        reader.clear_scripts();
        unit->remove_card();
        if (row.card_inside) {
            unsigned char on = unitarg::ON;
            ASSERT_GT(prim().exchange().arbitrate(unitcmd::FEED, &on, 1), 0);
            prim().cardimage().needfeedforantenna = true;
        }
        forget();
        row.act();
        const auto all = pauses_before([&row](const vornsim::RequestFrame& f) {
            return f.cmd == row.unitcmd && (row.first < 0 || (!f.payload.empty() && f.payload[0] == row.first));
        });
        const std::vector<long> measured = slice(all, row.from, row.to);
        ASSERT_EQ(measured.size(), row.to - row.from) << "frames seen: " << all.size();
        expect_pauses(measured, row.wait_ms, row.legend);
    }
}

// Enquiries that follow one another with no frame between: the polls of a unit at work.
TEST_F(Waits, PausesBetweenPolls) {
    const struct {
        const char* legend;
        std::function<void()> act;
        uint8_t unitcmd;  // the polls follow this command's reply
        long wait_ms;
    } rows[] = {
        {"the eject's polls for an idle unit",
         [this] {
             unit->set_status(unitstat::CLASS_OK, unitstat::DETAIL_DONE, -1);
             unit->set_busy_for(unitcmd::EJECT, 5, 0);
             forget();
             run(ATOM_EJECTANDCLOSE);
             unit->clear_status();
         },
         unitcmd::EJECT, fixed::kPollPauseMs},
        {"the wait for a card polls with a pause and the answer delay",
         [this] {
             unit->remove_card();
             forget();
             ASSERT_TRUE(unit->offer_card(1000));
             run(ATOM_WAITINSERTANDHOLD);
             EXPECT_EQ(blk->ret, RET_OK);
         },
         unitcmd::INSERT, fixed::kPollPauseMs + kAnswerDelayMs},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.legend);
        row.act();
        const auto started = frames_of(row.unitcmd);
        ASSERT_EQ(started.size(), 1u);
        const uint32_t t0 = started[0].t_ms;
        uint32_t t1 = UINT32_MAX;  // the frame after the polls
        for (const auto& f : unit->frames())
            if (f.t_ms > t0 && f.cmd != row.unitcmd) {
                t1 = f.t_ms;
                break;
            }
        std::vector<uint32_t> polls;
        for (uint32_t e : unit->enq_times())
            if (e > t0 && e < t1) polls.push_back(e);
        ASSERT_GE(polls.size(), 3u) << "the command's reply and at least two polls";
        std::vector<long> gaps;
        for (size_t i = 1; i < polls.size(); ++i) gaps.push_back(static_cast<long>(polls[i] - polls[i - 1]));
        expect_pauses(gaps, row.wait_ms, row.legend);
    }
}

// Every acknowledged frame is followed by the enquiry for its reply only after the
// unit's answer delay: card acquisition and a block write cover the reader's commands.
TEST_F(Waits, EnquiryFollowsEachAcknowledgement) {
    const unsigned char data[rfidlim::kBlockBytes] = {8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(prim().rfid_adjust(true), 0);
    ASSERT_EQ(prim().rfid_write_oneline(12, data), 0);
    if (frame_sent_twice())
        GTEST_SKIP() << "a frame went out twice: the machine was too loaded to hold the line's timing";
    const std::vector<long> delays = enq_delays();
    ASSERT_GE(delays.size(), 7u) << "reset, adjust, carrier, request, select, pointer, write";
    EXPECT_EQ(delays.size(), unit->frames().size()) << "one enquiry after every frame";
    expect_pauses(delays, kAnswerDelayMs, "answer delay");
}

}  // namespace
