// Request frames, the check byte, and the big-endian helpers.
#include <gtest/gtest.h>

#include <vector>

#include "core/daemon.h"
#include "link/link_protocol.h"

namespace {

struct FrameCase {
    const char* legend;
    uint8_t cmd;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frame;
};

TEST(RequestFrame, WorkedFrames) {
    const FrameCase cases[] = {
        {"version, no payload", 0xF0, {}, {0x02, 0x06, 0xF0, 0, 0, 0, 0x03, 0xF5}},
        {"open, one byte", 0xD0, {0x31}, {0x02, 0x07, 0xD0, 0, 0, 0, 0x31, 0x03, 0xE5}},
        {"status, no payload", 0x20, {}, {0x02, 0x06, 0x20, 0, 0, 0, 0x03, 0x25}},
    };
    for (const FrameCase& c : cases) {
        uint8_t out[vornlink::kFrameBufSize];
        const int n = vornlink::build_request(c.cmd, c.payload.data(), static_cast<int>(c.payload.size()), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.frame) << c.legend;
    }
}

TEST(RequestFrame, LargestPayloadFillsTheBuffer) {
    std::vector<uint8_t> payload(vornlink::kMaxPayload, 0xA5);
    uint8_t out[vornlink::kFrameBufSize];
    const int n = vornlink::build_request(0x7B, payload.data(), vornlink::kMaxPayload, out);
    EXPECT_EQ(n, 256);
    EXPECT_EQ(out[1], 254);
    EXPECT_EQ(out[254], vornlink::ETX);
    EXPECT_EQ(out[255], vornlink::xor_check(out, 1, 254));
}

TEST(ByteOrder, BigEndianHelpers) {
    unsigned char b[4] = {};
    ICCDAEMON::setdword(b, 0x12345678u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(ICCDAEMON::getdword_r(b), 0x12345678u);

    unsigned char w[2] = {};
    ICCDAEMON::setword(w, 0xABCD1234u);  // only the low 16 bits, high byte first
    EXPECT_EQ(w[0], 0x12);
    EXPECT_EQ(w[1], 0x34);
    unsigned char hi[2] = {0xFF, 0xFE};
    EXPECT_EQ(ICCDAEMON::getword_r(hi), 0xFFFE);  // unsigned, no sign extension

    EXPECT_EQ(ICCDAEMON::getdword_r(0x11223344u), 0x44332211u);
    EXPECT_EQ(ICCDAEMON::getdword_r(ICCDAEMON::getdword_r(0xDEADBEEFu)), 0xDEADBEEFu);
    EXPECT_EQ(ICCDAEMON::getword_r(static_cast<uint16_t>(0x1234)), 0x3412);
}

}  // namespace
