// The frame trace (--trace) shows every frame but never a card's tag key.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "link/icprcore.h"
#include "link/link_protocol.h"
#include "link/reader_codes.h"
#include "link/unit_codes.h"
#include "tests/support/pty_peer.h"

namespace {

// Sends one frame to a far end that reads the whole frame (payload plus kFrameOverhead bytes) and
// acknowledges it. Returns what the trace wrote to stderr meanwhile: the tx line, then the rx line
// for the ACK.
std::string traced_send(uint8_t cmd, std::vector<uint8_t> payload) {
    vorntest::PtyPeer peer;
    icprCore link{peer.slave_path().c_str()};
    link.settrace(true);
    auto unit = std::async(std::launch::async, [&] {
        peer.read(500, payload.size() + vornlink::kFrameOverhead);
        peer.write({vornlink::ACK});
    });
    testing::internal::CaptureStderr();
    const bool acked = link.send(cmd, payload.data(), static_cast<int>(payload.size()));
    const std::string out = testing::internal::GetCapturedStderr();
    unit.get();
    EXPECT_TRUE(acked);
    return out;
}

TEST(Trace, SelectFrameHidesTheKeyAndTheCheckByte) {
    // Reader select: serial 11 22 33 44, key A1 B2 C3 D4.
    const std::string out = traced_send(unitcmd::RFID, {rwcmd::SELECT, 0x11, 0x22, 0x33, 0x44, 0xA1, 0xB2, 0xC3, 0xD4});
    // The serial shows, but the key bytes and the check byte print as "..". Because the check XORs
    // the key bytes in, showing it would give away their XOR.
    EXPECT_EQ(out, "tx 02 0f d1 00 00 00 2d 11 22 33 44 .. .. .. .. 03 ..\nrx 06\n");
}

TEST(Trace, OtherFramesAreShownWhole) {
    const std::string out = traced_send(unitcmd::RFID, {rwcmd::READ, 0x00, 0x10});
    // Nothing is masked here; the check c6 is 09 ^ d1 ^ 0d ^ 00 ^ 10 ^ 03.
    EXPECT_EQ(out, "tx 02 09 d1 00 00 00 0d 00 10 03 c6\nrx 06\n");
}

}  // namespace
