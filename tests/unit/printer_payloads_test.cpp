// The single printer commands: unit command and payload of every command-table code,
// including the option bits of init and configuration and the feed flag of adjust.
#include <gtest/gtest.h>

#include <vector>

#include "printer/printer_payloads.h"

namespace {

using vornprt::PayloadInput;

// param and needfeed are what build receives; unitcode and payload are what the table row must
// hold and produce.
struct PayloadCase {
    const char* legend;
    uint8_t code;
    uint32_t param;
    bool needfeed;
    uint8_t unitcode;
    std::vector<uint8_t> payload;
};

// Copies the len bytes of the built payload into a vector so payloads compare by value, empty ones
// included.
std::vector<uint8_t> built(const vornprt::SingleCommand& row, const PayloadInput& in) {
    const vornprt::Payload p = row.build(in);
    return std::vector<uint8_t>(p.bytes, p.bytes + p.len);
}

// Config's bits as listed: bit 0 makes the second byte 0x31, bits 1 and 2 together give 0x33 in
// the third, bit 1 alone 0x34, bit 2 alone nothing, and bit 3 sets the last byte; init reads only
// bit 0, and adjust follows needfeed, not param.
TEST(PrinterPayloads, UnitCodeAndPayloadPerCommand) {
    const PayloadCase cases[] = {
        {"init, bit 0 set", CMD_PRT_INIT, 0x1, false, 0x10, {0x31}},
        {"init, every bit but bit 0", CMD_PRT_INIT, 0xFFFFFFFE, false, 0x10, {0x30}},
        {"insert", CMD_PRT_INSERT, 0, false, 0x33, {0x32, 0x30, 0x30}},
        {"cancel", CMD_PRT_CANCEL, 0xFF, true, 0x40, {}},
        {"config 0x6: bits 1 and 2", CMD_PRT_CONFIG, 0x6, false, 0x78, {0x3C, 0x30, 0x33, 0x30, 0x30, 0x30}},
        {"config 0x2: bit 1 alone", CMD_PRT_CONFIG, 0x2, false, 0x78, {0x3C, 0x30, 0x34, 0x30, 0x30, 0x30}},
        {"config 0x4: bit 2 without bit 1", CMD_PRT_CONFIG, 0x4, false, 0x78, {0x3C, 0x30, 0x30, 0x30, 0x30, 0x30}},
        {"config 0xF: bits 0 to 3", CMD_PRT_CONFIG, 0xF, false, 0x78, {0x3C, 0x31, 0x33, 0x30, 0x30, 0x31}},
        {"config ignores bits above 3", CMD_PRT_CONFIG, 0xFFFFFFF0, false, 0x78, {0x3C, 0x30, 0x30, 0x30, 0x30, 0x30}},
        {"eject", CMD_PRT_EJECT, 0, false, 0x80, {}},
        {"clean", CMD_PRT_CLEAN, 0, false, 0xA0, {}},
        {"feed", CMD_PRT_FEED, 0, false, 0xB0, {0x31}},
        {"open", CMD_PRT_OPEN, 0, false, 0xD0, {0x31}},
        {"close", CMD_PRT_CLOSE, 0, true, 0xD0, {0x30}},
        {"adjust, card to be fed", CMD_PRT_ADJUST, 0, true, 0xD2, {0x31}},
        {"adjust, card at the antenna", CMD_PRT_ADJUST, 0xFFFFFFFF, false, 0xD2, {0x30}},
        {"stocker cleaning", CMD_PRT_CLEANSTOCKER, 0, false, 0xA1, {0x30}},
        {"version", CMD_PRT_VERSION, 0, false, 0xF0, {}},
    };
    for (const PayloadCase& c : cases) {
        const vornprt::SingleCommand* row = vornprt::find_single_command(c.code);
        // A missing row stops this case, since the row is dereferenced next.
        ASSERT_NE(row, nullptr) << c.legend;
        EXPECT_EQ(row->unitcode, c.unitcode) << c.legend;
        EXPECT_EQ(built(*row, PayloadInput{c.param, c.needfeed}), c.payload) << c.legend;
    }
}

TEST(PrinterPayloads, OnlyInsertAndFeedMoveTheCardFromTheAntenna) {
    // Codes in the range without a table row are skipped; setsfeed must be true for insert and
    // feed and false for every other row.
    for (int code = CMD_PRT_INIT; code <= CMD_PRT_VERSION; ++code) {
        const vornprt::SingleCommand* row = vornprt::find_single_command(static_cast<uint8_t>(code));
        if (row == nullptr) continue;
        EXPECT_EQ(row->setsfeed, code == CMD_PRT_INSERT || code == CMD_PRT_FEED) << std::hex << code;
    }
}

TEST(PrinterPayloads, CodesWithTheirOwnHandlerAreNotSingleCommands) {
    // Each of these codes, 0 included, must find no row, so find_single_command has to return null
    // for it.
    const int codes[] = {CMD_PRT_STATUS, CMD_PRT_IMAGE, CMD_PRT_PARTIMAGE, CMD_EXIT, ATOM_WAITINSERTANDHOLD, 0};
    for (int code : codes)
        EXPECT_EQ(vornprt::find_single_command(static_cast<uint8_t>(code)), nullptr) << std::hex << code;
}

}  // namespace
