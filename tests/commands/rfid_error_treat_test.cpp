// The error treatment: which failure is counted where, what is repaired, and whether
// the caller tries again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/commands/rfid_fixture.h"

namespace {

using vorntest::Bytes;
using ErrorTreat = vorntest::RfidHarness;

// What the treatment may send: None nothing, Reset only RESET, Reacquire RESET, CARRIER_ON,
// REQUEST and SELECT, after which the stored pointer is unknown.
enum class Repair { None, Reset, Reacquire };

// Each row feeds one ret/retsub pair; counter names the errcnt that must move, and verdict is the
// return: 1 for the counted errors and 1A, -1 for 5A, 0 for no answer, success and another card.
TEST_F(ErrorTreat, Table) {
    const struct {
        uint8_t ret, retsub;
        int counter;  // errcnt1..4 counted, 0: none
        Repair repair;
        int verdict;
    } rows[] = {
        {RET_RW_1A, 0x01, 1, Repair::None, 1},      {RET_RW_1A, 0x10, 1, Repair::Reset, 1},
        {RET_RW_1A, 0x30, 1, Repair::Reset, 1},  // a reader fault wins over a lost card
        {RET_RW_1A, 0x50, 1, Repair::Reset, 1},     {RET_RW_1A, 0x20, 1, Repair::Reacquire, 1},
        {RET_RW_1A, 0x40, 1, Repair::Reacquire, 1}, {RET_RW_3A, 0x00, 2, Repair::Reacquire, 1},
        {RET_RW_2A, 0x07, 2, Repair::Reacquire, 1}, {RET_RW_4A, 0x00, 3, Repair::None, 1},
        {RET_RW_5A, 0x00, 0, Repair::None, -1},     {RET_RW_CB, 0x00, 4, Repair::Reacquire, 1},
        {RET_NOANSWER, 0x00, 0, Repair::None, 0},   {RET_OK, 0x00, 0, Repair::None, 0},
        {RET_OTHERCARD, 0x00, 0, Repair::None, 0},
    };
    acquire();
    for (const auto& row : rows) {
        char legend[16];
        std::snprintf(legend, sizeof legend, "%02x/%02x", row.ret, row.retsub);
        // Counters wrap at 65536; start them all one short of it.
        blk->errcnt1 = blk->errcnt2 = blk->errcnt3 = blk->errcnt4 = 0xFFFF;
        // A known pointer value, so a re-acquisition shows by turning it into 0xFFFF.
        blk->blockptr = 5;
        blk->ret = row.ret;
        blk->retsub = row.retsub;
        forget();
        testing::internal::CaptureStderr();
        EXPECT_EQ(prim().rfid_error_treat(), row.verdict) << legend;
        const std::string err = testing::internal::GetCapturedStderr();
        char line[80];
        std::snprintf(line, sizeof line, "enter _rfid_error_treat svorn->ret=%02x svorn->retsub=%02x\n", row.ret,
                      row.retsub);
        // rfind from position 0 matches only at the very start, so the log must open with this
        // line.
        EXPECT_EQ(err.rfind(line, 0), 0u) << legend << ": " << err;
        const uint16_t counters[4] = {blk->errcnt1, blk->errcnt2, blk->errcnt3, blk->errcnt4};
        // The counted one wraps from 0xFFFF to 0; the other three must stay at 0xFFFF.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(counters[i], row.counter == i + 1 ? 0 : 0xFFFF) << legend << " errcnt" << i + 1;
        const Bytes sent = command_bytes();
        switch (row.repair) {
        case Repair::None:
            EXPECT_TRUE(sent.empty()) << legend;
            EXPECT_EQ(blk->blockptr, 5) << legend;
            break;
        case Repair::Reset:
            EXPECT_EQ(sent, Bytes{rwcmd::RESET}) << legend;
            EXPECT_EQ(blk->blockptr, 5) << legend;
            break;
        case Repair::Reacquire:
            EXPECT_EQ(sent, (Bytes{rwcmd::RESET, rwcmd::CARRIER_ON, rwcmd::REQUEST, rwcmd::SELECT})) << legend;
            EXPECT_EQ(blk->blockptr, 0xFFFF) << legend;
            break;
        }
    }
}

}  // namespace
