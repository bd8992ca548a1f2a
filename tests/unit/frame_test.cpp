// Request frames, the check byte, and the big-endian helpers.
#include <gtest/gtest.h>

#include <vector>

#include "contract/byte_order.h"
#include "link/link_protocol.h"

namespace {

struct FrameCase {
    const char* legend;
    uint8_t cmd;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frame;
};

// Layout: 0x02, a length counting every byte after itself, the command, three zero bytes, the
// payload, ETX, then the check. The check is the XOR of the length byte through ETX: 06 ^ F0 ^ 03
// = F5.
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

// A payload-free frame has length 6, so a length of 254 means a 248-byte payload and a 256-byte
// frame that ends exactly at out[255].
TEST(RequestFrame, LargestPayloadFillsTheBuffer) {
    std::vector<uint8_t> payload(vornlink::kMaxPayload, 0xA5);
    uint8_t out[vornlink::kFrameBufSize];
    const int n = vornlink::build_request(0x7B, payload.data(), vornlink::kMaxPayload, out);
    EXPECT_EQ(n, 256);
    EXPECT_EQ(out[1], 254);
    EXPECT_EQ(out[254], vornlink::ETX);
    EXPECT_EQ(out[255], vornlink::xor_check(out, 1, 254));
}

// Each helper against the bytes it must give and take: most significant byte first,
// except the generation word; no sign extension from a high first byte.
TEST(ByteOrder, HelpersWriteAndReadTheirOrder) {
    // Four bytes, most significant first, and back.
    uint8_t b[4] = {};
    vornbytes::put_be32(b, 0x12345678u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(vornbytes::get_be32(b), 0x12345678u);

    const struct {
        const char* legend;
        void (*put)(uint8_t*, uint16_t);
        uint16_t (*get)(const uint8_t*);
        uint16_t value;
        uint8_t first, second;
    } rows[] = {
        {"big-endian", vornbytes::put_be16, vornbytes::get_be16, 0x1234, 0x12, 0x34},
        {"big-endian, high bit set", vornbytes::put_be16, vornbytes::get_be16, 0xFFFE, 0xFF, 0xFE},
        {"little-endian", vornbytes::put_le16, vornbytes::get_le16, 0x1234, 0x34, 0x12},
        {"little-endian, high bit set", vornbytes::put_le16, vornbytes::get_le16, 0xFE80, 0x80, 0xFE},
    };
    // Each row writes with put, checks both bytes, then reads back with get. The high-bit rows
    // (0xFFFE, 0xFE80) show that get returns the whole unsigned value.
    for (const auto& r : rows) {
        uint8_t w[2] = {};
        r.put(w, r.value);
        EXPECT_EQ(w[0], r.first) << r.legend;
        EXPECT_EQ(w[1], r.second) << r.legend;
        EXPECT_EQ(r.get(w), r.value) << r.legend;
    }
    // A first byte of 0xFF must not sign-extend, so the result is 0xFFFFFFFE.
    const uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(vornbytes::get_be32(high), 0xFFFFFFFEu);
}

}  // namespace
