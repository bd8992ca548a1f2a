// One block written with the card's contact repaired between tries: soft reader
// errors are tried twelve times, a lost card is found again, twelve times at most.
#include <gtest/gtest.h>

#include <string>

#include "tests/commands/rfid_fixture.h"

namespace {

using vorntest::Bytes;
using Oneline = vorntest::RfidHarness;

constexpr uint8_t kWrite = rwcmd::WRITE;
// Lost contact together with a reader fault: the error treatment only resets the
// reader, so each write gives up quickly with the card marked as lost.
constexpr uint8_t kLostAndReset = rwdetail::CARD_LOST | rwdetail::RESET;
constexpr int kBlock = 40;

Bytes written(const vornsim::Card& c) {
    return Bytes(c.memory().begin() + 8 * kBlock, c.memory().begin() + 8 * kBlock + 8);
}

TEST_F(Oneline, Branches) {
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char* legend;
        std::vector<vornsim::ReaderScript> scripts;
        int result;
        uint8_t ret, retsub;
        int writes, adjusts, selects;
        bool lands;
    } rows[] = {
        {"first write", {}, 0, RET_OK, 0, 1, 0, 0, true},
        {"card lost, found again, then written",
         {vorntest::answer_script(kWrite, {rwans::ERR_1A, kLostAndReset}, 7)},
         0,
         RET_OK,
         0,
         8,
         1,
         1,
         true},
        {"card lost and not found: seven failed re-acquisitions",
         {vorntest::answer_script(kWrite, {rwans::ERR_1A, kLostAndReset}, -1),
          vorntest::answer_script(rwcmd::RESET, {rwans::ERR_5A, 0x00}, -1)},
         -1,
         RET_RW_5A,
         0x00,
         49,
         7,
         0,
         false},
        // Each re-acquisition succeeds, yet the write still ends: the write's own failure
        // is reported after twelve of them rather than going on for ever.
        {"card lost on every write, always found again: twelve re-acquisitions",
         {vorntest::answer_script(kWrite, {rwans::ERR_1A, kLostAndReset}, -1)},
         -1,
         RET_RW_1A,
         kLostAndReset,
         13 * 7,
         12,
         12,
         false},
        {"reader error without lost card: one round",
         {vorntest::answer_script(kWrite, {rwans::ERR_1A, 0x01}, -1)},
         -1,
         RET_RW_1A,
         0x01,
         7,
         0,
         0,
         false},
        {"refused for good",
         {vorntest::answer_script(kWrite, {rwans::ERR_5A, 0x01}, -1)},
         -1,
         RET_RW_5A,
         0x01,
         1,
         0,
         0,
         false},
        {"4A every time: twelve rounds",
         {vorntest::answer_script(kWrite, {rwans::ERR_4A, 0x01}, -1)},
         -1,
         RET_RW_4A,
         0x01,
         84,
         0,
         0,
         false},
    };
    for (const auto& row : rows) {
        reader.clear_scripts();
        reader.put_card(vornsim::Card::blank(vorntest::kCardSerial));
        acquire();
        for (const auto& s : row.scripts) reader.script(s);
        testing::internal::CaptureStderr();
        EXPECT_EQ(prim().rfid_write_oneline(kBlock, data.data()), row.result) << row.legend;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(blk->ret, row.ret) << row.legend;
        EXPECT_EQ(blk->retsub, row.retsub) << row.legend;
        EXPECT_EQ(count_of(kWrite), row.writes) << row.legend;
        EXPECT_EQ(lines(err, "enter _rfid_adjust\n"), row.adjusts) << row.legend;
        EXPECT_EQ(count_of(rwcmd::SELECT), row.selects) << row.legend << ": re-acquisitions that found the card";
        EXPECT_EQ(written(reader.card_copy()) == data, row.lands) << row.legend;
    }
}

}  // namespace
