// Each card operation's exact exchange with the unit, frame by frame: a missing or an
// extra exchange (a header read, a pointer start, a read-back) changes the row.
#include <gtest/gtest.h>

#include <vector>

#include "tests/commands/card_fixture.h"

namespace {

using vornsim::CardKind;
using vorntest::write_param;
using namespace vorntest::cardcmd;

// A frame as the rows name it: a reader command by its byte, a printer command by
// kPrinter plus its unit command code.
using Frames = std::vector<int>;
constexpr int kPrinter = 0x100;

constexpr int S = rwcmd::STATUS, R = rwcmd::RESET, C = rwcmd::CARRIER_ON, Q = rwcmd::REQUEST, L = rwcmd::SELECT,
              RD = rwcmd::READ, WR = rwcmd::WRITE, PS = rwcmd::PTST, PM = rwcmd::PTMV, CT = rwcmd::COUNT,
              OFF = rwcmd::CARRIER_OFF, ADJ = kPrinter + unitcmd::ADJUST;

Frames operator+(Frames a, const Frames& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Frames times(int n, const Frames& f) {
    Frames out;
    for (int i = 0; i < n; ++i) out = out + f;
    return out;
}

// The data blocks every row's client changes.
const std::vector<int> kChanged = {40, 42};

// Reset, positioning by the printer, carrier on, request and select.
const Frames kAcquire = {R, ADJ, C, Q, L};

struct Row {
    const char* legend;
    CardKind kind;
    bool read_all_first;  // the daemon's image holds the card's data before the operation
    uint8_t cmd;
    uint32_t param;
    Frames frames;  // after the reader status query that opens every request
};

class CardSequences : public vorntest::CardHarness {
protected:
    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.legend);
            fresh_card(row.kind, kChanged);
            if (row.read_all_first) {
                run(kReadAll);  // takes the card's data into the block: the client changes it again
                client_wants(kChanged, "NEWHEAD1");
            }
            unit->clear_frames();
            run_with_param(row.cmd, row.param);
            Frames got;
            for (const auto& f : unit->frames())
                got.push_back(f.cmd == unitcmd::RFID && !f.payload.empty() ? f.payload[0] : kPrinter + f.cmd);
            EXPECT_EQ(got, Frames{S} + row.frames);
        }
    }
};

TEST_F(CardSequences, Reads) {
    check({
        {"header read", CardKind::Issued, false, kReadHeader, 0, kAcquire + Frames{RD}},
        {"all pages", CardKind::Issued, false, kReadAll, 0, kAcquire + times(15, {RD})},
        {"pages 1 and 3, carrier off after", CardKind::Issued, false, kReadSelect, 0x5, kAcquire + Frames{RD, RD, OFF}},
    });
}

TEST_F(CardSequences, WritesAndCounters) {
    // Data blocks 40 and 42 changed (card blocks 50 and 52): one pointer start, then a
    // move from one to the other.
    const Frames data_write = {PS, PM, WR, PM, WR};
    const Frames header_write = {PS, PM, WR, WR};
    check({
        {"write with read-back", CardKind::Issued, true, kWriteAll, write_param(0, 40, 3),
         kAcquire + Frames{RD, CT} + data_write + kAcquire + Frames{RD} + header_write + kAcquire +
             Frames{RD, CT, RD, OFF}},
        {"write without read-back of the data", CardKind::Issued, true, kWriteAll,
         write_param(VORN_WRITE_NO_VERIFY, 40, 3),
         kAcquire + Frames{RD, CT} + data_write + header_write + kAcquire + Frames{RD, CT, RD, OFF}},
        {"void", CardKind::Issued, false, kVoidCard, 0, {RD, CT, RD}},
        {"the client's counter step", CardKind::Issued, false, kCount, 2, {CT, RD}},
        {"interim mark on a blank card", CardKind::Blank, false, kCreateInterim, 0,
         kAcquire + Frames{RD, PS, PM, WR} + kAcquire + Frames{RD}},
        {"counter recovery of a half-written card", CardKind::HalfWritten, false, kRecoverCounter, 0, {RD, CT, RD, RD}},
    });
}

}  // namespace
