// The reader's block pointer: brought to a block by moving forward, or from the start
// when the block lies behind it; never left somewhere a write would go wrong.
#include <gtest/gtest.h>

#include <string>

#include "tests/commands/rfid_fixture.h"

namespace {

using vorntest::Bytes;
using Pointer = vorntest::RfidHarness;

// Stored pointer value meaning its position is not known, so a block must be reached from the
// start.
constexpr uint16_t kUnknown = 0xFFFF;
const Bytes kStart{rwcmd::PTST};
// PTMV with a 16-bit count, high byte first: move(5) is PTMV, 0x00, 0x05, and move(255) is PTMV,
// 0x00, 0xFF.
Bytes move(int n) { return {rwcmd::PTMV, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

vornsim::ReaderScript on(uint8_t cmd, const Bytes& answer, int count = 1, bool perform = false) {
    return vorntest::answer_script(cmd, answer, count, perform);
}

TEST_F(Pointer, BringsThePointerToTheBlock) {
    acquire();
    // sent lists every reader command of the call and blockptr the stored pointer after it; a
    // failed move leaves 0, while blocks 256 and -1 are refused before anything is sent and keep
    // the earlier 3.
    const struct {
        const char* legend;
        int from;  // kUnknown, or a block the pointer is brought to first
        int to;
        std::vector<vornsim::ReaderScript> scripts;
        int result;
        uint8_t ret;
        std::vector<Bytes> sent;
        uint16_t blockptr;
    } rows[] = {
        {"unknown: start, then move", kUnknown, 5, {}, 0, RET_OK, {kStart, move(5)}, 5},
        {"already there: nothing sent", 5, 5, {}, 0, RET_OK, {}, 5},
        {"ahead: move the difference", 3, 5, {}, 0, RET_OK, {move(2)}, 5},
        {"behind: start again from 0", 7, 5, {}, 0, RET_OK, {kStart, move(5)}, 5},
        {"last block", kUnknown, 255, {}, 0, RET_OK, {kStart, move(255)}, 255},
        {"failed start is not followed by a move",
         kUnknown,
         5,
         {on(rwcmd::PTST, {rwans::ERR_4A, 1})},
         0,
         RET_OK,
         {kStart, kStart, move(5)},
         5},
        {"reader names another pointer: start over",
         kUnknown,
         5,
         {on(rwcmd::PTMV, {rwans::POINTER, 0, 9})},
         0,
         RET_OK,
         {kStart, move(5), kStart, move(5)},
         5},
        {"move done, answered 3A",
         kUnknown,
         5,
         {on(rwcmd::PTMV, {rwans::ERR_3A, 0}, 1, true)},
         0,
         RET_OK,
         {kStart, move(5)},
         5},
        {"move refused for good",
         kUnknown,
         5,
         {on(rwcmd::PTMV, {rwans::ERR_5A, 1})},
         -1,
         RET_RW_5A,
         {kStart, move(5)},
         0},
        {"move keeps failing: seven attempts",
         kUnknown,
         5,
         {on(rwcmd::PTMV, {rwans::ERR_4A, 1}, -1)},
         -1,
         RET_RW_4A,
         {kStart, move(5), move(5), move(5), move(5), move(5), move(5), move(5)},
         0},
        {"block past the card", 3, 256, {}, -1, RET_UNKNOWN, {}, 3},
        {"negative block", 3, -1, {}, -1, RET_UNKNOWN, {}, 3},
    };
    for (const auto& row : rows) {
        reader.clear_scripts();
        blk->blockptr = kUnknown;
        // A row with a start block first brings the pointer there with a real call, which must
        // succeed.
        if (row.from != kUnknown) {
            ASSERT_EQ(prim().rfid_setpt(row.from), 0) << row.legend;
        }
        // Scripts go in only now, so they answer the call under test and not the positioning.
        for (const auto& s : row.scripts) reader.script(s);
        forget();
        EXPECT_EQ(prim().rfid_setpt(row.to), row.result) << row.legend;
        EXPECT_EQ(blk->ret, row.ret) << row.legend;
        EXPECT_EQ(reader.commands(), row.sent) << row.legend;
        EXPECT_EQ(blk->blockptr, row.blockptr) << row.legend;
        if (row.result == 0) {
            // On success the simulated reader's own pointer agrees with the block asked for.
            EXPECT_EQ(reader.snapshot().pointer, row.to) << row.legend;
        }
    }
}

TEST_F(Pointer, MoveSendsTheCountHighByteFirst) {
    acquire();
    // The reader's POINTER answer names 0x0102, block 258, which becomes the stored pointer.
    reader.script(on(rwcmd::PTMV, {rwans::POINTER, 0x01, 0x02}));
    EXPECT_EQ(prim().rfid_ptmv(0x0102), 0);
    EXPECT_EQ(reader.commands(), std::vector<Bytes>{move(0x0102)});
    EXPECT_EQ(blk->blockptr, 0x0102);
}

}  // namespace
