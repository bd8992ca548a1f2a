// The single printer commands: unit command and payload of every command-table code,
// including the option bits of init and configuration and the feed flag of adjust.
#include <gtest/gtest.h>

#include <vector>

#include "printer/printer_payloads.h"

namespace {

using vornprt::PayloadInput;

struct PayloadCase {
    const char* legend;
    uint8_t code;
    uint32_t param;
    bool needfeed;
    uint8_t unitcode;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> built(const vornprt::SingleCommand& row, const PayloadInput& in) {
    const vornprt::Payload p = row.build(in);
    return std::vector<uint8_t>(p.bytes, p.bytes + p.len);
}

TEST(PrinterPayloads, UnitCodeAndPayloadPerCommand) {
    const PayloadCase cases[] = {
        {"init, bit 0 set", 0x10, 0x1, false, 0x10, {0x31}},
        {"init, every bit but bit 0", 0x10, 0xFFFFFFFE, false, 0x10, {0x30}},
        {"insert", 0x12, 0, false, 0x33, {0x32, 0x30, 0x30}},
        {"cancel", 0x13, 0xFF, true, 0x40, {}},
        {"config 0x6: bits 1 and 2", 0x14, 0x6, false, 0x78, {0x3C, 0x30, 0x33, 0x30, 0x30, 0x30}},
        {"config 0x2: bit 1 alone", 0x14, 0x2, false, 0x78, {0x3C, 0x30, 0x34, 0x30, 0x30, 0x30}},
        {"config 0x4: bit 2 without bit 1", 0x14, 0x4, false, 0x78, {0x3C, 0x30, 0x30, 0x30, 0x30, 0x30}},
        {"config 0xF: bits 0 to 3", 0x14, 0xF, false, 0x78, {0x3C, 0x31, 0x33, 0x30, 0x30, 0x31}},
        {"config ignores bits above 3", 0x14, 0xFFFFFFF0, false, 0x78, {0x3C, 0x30, 0x30, 0x30, 0x30, 0x30}},
        {"eject", 0x17, 0, false, 0x80, {}},
        {"clean", 0x18, 0, false, 0xA0, {}},
        {"feed", 0x19, 0, false, 0xB0, {0x31}},
        {"open", 0x1A, 0, false, 0xD0, {0x31}},
        {"close", 0x1B, 0, true, 0xD0, {0x30}},
        {"adjust, card to be fed", 0x1C, 0, true, 0xD2, {0x31}},
        {"adjust, card at the antenna", 0x1C, 0xFFFFFFFF, false, 0xD2, {0x30}},
        {"stocker cleaning", 0x1D, 0, false, 0xA1, {0x30}},
        {"version", 0x1E, 0, false, 0xF0, {}},
    };
    for (const PayloadCase& c : cases) {
        const vornprt::SingleCommand* row = vornprt::find_single_command(c.code);
        ASSERT_NE(row, nullptr) << c.legend;
        EXPECT_EQ(row->unitcode, c.unitcode) << c.legend;
        EXPECT_EQ(built(*row, PayloadInput{c.param, c.needfeed}), c.payload) << c.legend;
    }
}

TEST(PrinterPayloads, OnlyInsertAndFeedMoveTheCardFromTheAntenna) {
    for (int code = 0x10; code <= 0x1E; ++code) {
        const vornprt::SingleCommand* row = vornprt::find_single_command(static_cast<uint8_t>(code));
        if (row == nullptr) continue;
        EXPECT_EQ(row->setsfeed, code == 0x12 || code == 0x19) << std::hex << code;
    }
}

TEST(PrinterPayloads, CodesWithTheirOwnHandlerAreNotSingleCommands) {
    for (uint8_t code : {0x11, 0x15, 0x16, 0x1F, 0x80, 0x00})
        EXPECT_EQ(vornprt::find_single_command(code), nullptr) << std::hex << int(code);
}

}  // namespace
