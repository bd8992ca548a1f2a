// The framed link against a scripted far end: acknowledgement, refusals, time-outs,
// ENQ-polled replies with noise, bad check bytes and short frames.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "link/icprcore.h"
#include "link/link_protocol.h"
#include "sim/reply.h"
#include "tests/support/fixed_numbers.h"
#include "tests/support/pty_peer.h"

namespace {

using vorntest::PtyPeer;
namespace fixed = vorntest::fixed;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since t0. duration_cast truncates, so 1999.9 ms reads as 1999, and the timing
// bounds below leave room for that.
long ms_since(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

class FrameProtocol : public ::testing::Test {
protected:
    // Declared before link, so the pseudo-terminal exists when link opens its slave path. It is
    // also destroyed only after link has closed it.
    PtyPeer peer;
    icprCore link{peer.slave_path().c_str()};
};

TEST_F(FrameProtocol, AcknowledgedFrameIsSentOnce) {
    // The far end runs on its own thread because send blocks until it sees the acknowledgement. It
    // collects up to 8 bytes within 500 ms, one frame with no payload, and then answers ACK.
    auto unit = std::async(std::launch::async, [&] {
        auto got = peer.read(500, 8);
        peer.write({vornlink::ACK});
        return got;
    });
    uint8_t none = 0;
    EXPECT_TRUE(link.send(0xF0, &none, 0));
    // The length byte counts the bytes after it, 8 - 2 = 6. The check byte is the XOR from the
    // length byte through ETX: 0x06 ^ 0xF0 ^ 0x03 = 0xF5.
    EXPECT_EQ(unit.get(), (std::vector<uint8_t>{0x02, 0x06, 0xF0, 0, 0, 0, 0x03, 0xF5}));
    // Nothing further arrives within 100 ms, so an acknowledged frame is not repeated.
    EXPECT_TRUE(peer.read(100).empty());
}

// NAK, or any other byte in place of ACK, is a refusal: the frame goes again at once.
TEST_F(FrameProtocol, RefusalRetransmitsAtOnceThreeTimes) {
    // Both a NAK and an unrelated byte must count as refusals.
    for (const uint8_t refusal : {vornlink::NAK, uint8_t{0x41}}) {
        auto unit = std::async(std::launch::async, [&] {
            std::vector<uint8_t> all;
            for (int i = 0; i < fixed::kSendTransmissions; ++i) {
                // Each copy carries one payload byte, so it is 9 bytes long, and the refusal is
                // written only after the whole copy has arrived.
                auto f = peer.read(1500, 9);
                all.insert(all.end(), f.begin(), f.end());
                peer.write({refusal});
            }
            return all;
        });
        uint8_t open = 0x31;
        const auto t0 = Clock::now();
        EXPECT_FALSE(link.send(0xD0, &open, 1)) << int(refusal);
        EXPECT_LT(ms_since(t0), 1000) << "a refusal must not wait out the acknowledgement window";
        // Length 9 - 2 = 7; the check is 0x07 ^ 0xD0 ^ 0x31 ^ 0x03 = 0xE5.
        const std::vector<uint8_t> frame = {0x02, 0x07, 0xD0, 0, 0, 0, 0x31, 0x03, 0xE5};
        std::vector<uint8_t> three;
        for (int i = 0; i < fixed::kSendTransmissions; ++i) three.insert(three.end(), frame.begin(), frame.end());
        EXPECT_EQ(unit.get(), three) << int(refusal);
        EXPECT_TRUE(peer.read(100).empty()) << int(refusal) << ": no fourth transmission";
    }
}

TEST_F(FrameProtocol, SilentUnitTimesOutAfterThreeWindows) {
    const auto t0 = Clock::now();
    // Nobody answers, so every transmission waits out the full acknowledgement window.
    EXPECT_FALSE(link.send(0x20, nullptr, 0));
    const long took = ms_since(t0);
    // The link's millisecond clock truncates; allow that much below the three windows.
    const long windows = fixed::kSendTransmissions * fixed::kAckWindowMs;
    // Each window may lose up to 2 ms to the link's truncating clock, so the floor sits that much
    // below the total.
    EXPECT_GE(took, windows - fixed::kSendTransmissions * 2);
    EXPECT_LT(took, windows + 600);
    // A frame without payload is 8 bytes, and nothing else was sent.
    EXPECT_EQ(peer.read(100).size(), fixed::kSendTransmissions * 8u) << "the same frame, three times";
}

// Answers the next ENQ with the given bytes.
std::future<void> answer_enq(PtyPeer& peer, std::vector<uint8_t> bytes) {
    // bytes is captured by copy, so the thread owns it; peer is captured by reference, so the
    // future must be waited on while the peer lives. Only an ENQ is answered: silence or any other
    // byte within 1500 ms leaves the link unanswered.
    return std::async(std::launch::async, [&peer, bytes] {
        auto enq = peer.read(1500, 1);
        if (!enq.empty() && enq[0] == vornlink::ENQ) peer.write(bytes);
    });
}

struct ReplyCase {
    const char* legend;
    std::vector<uint8_t> bytes;
    int expected;  // getresponse result of the first attempt, -2: rejected
};

// Puts three non-STX bytes in front of a frame, which the reply reader has to skip to find STX.
std::vector<uint8_t> with_noise(std::vector<uint8_t> f) {
    f.insert(f.begin(), {0xFF, 0x06, 0x41});
    return f;
}
// One reply attempt skips this many bytes of noise before STX, and no more.
constexpr size_t kNoiseSkipped = fixed::kNoiseSkipped;
// Puts n bytes of 0xFF in front of the frame, to probe the limit on skipped noise.
std::vector<uint8_t> after_noise(size_t n, std::vector<uint8_t> f) {
    f.insert(f.begin(), n, 0xFF);
    return f;
}
// Flipping the lowest bit of the check byte leaves a frame that is well formed except for its
// check.
std::vector<uint8_t> bad_check(std::vector<uint8_t> f) {
    f.back() ^= 0x01;
    return f;
}
std::vector<uint8_t> bad_etx(std::vector<uint8_t> f) {
    // Replaces ETX with 0x7E and recomputes the check from byte 1 through the ETX position, so the
    // ETX itself is the only fault left.
    const uint8_t etx_pos = static_cast<uint8_t>(f.size() - 2);
    f[etx_pos] = 0x7E;
    f.back() = vornlink::xor_check(f.data(), 1, etx_pos);
    return f;
}

TEST_F(FrameProtocol, ReplyFrames) {
    const auto good = vornsim::build_reply({0x50, 0x20, '0', '0', {1, 2, 3, 4}});
    const ReplyCase cases[] = {
        {"plain reply: N - 2 bytes", good, 8},
        {"status alone: no data", vornsim::build_reply({0x50, 0x20, '0', '0', {}}), 4},
        {"noise before STX is skipped", with_noise(good), 8},
        {"ETX position is not examined", bad_etx(good), 8},
        {"bad check byte", bad_check(good), -2},
        {"length byte below 2", {0x02, 0x01, 0x01}, -2},
        {"no complete status", {0x02, 0x04, 0x50, 0x20, 0x03, 0x77}, -2},
        {"status, but no room for ETX", {0x02, 0x05, 0x50, 0x20, '0', '0', 0x05 ^ 0x50 ^ 0x20}, -2},
        {"the most noise one attempt skips", after_noise(kNoiseSkipped, good), 8},
        {"one noise byte more ends the attempt", after_noise(kNoiseSkipped + 1, good), -2},
    };
    for (const ReplyCase& c : cases) {
        // Drops what the previous case left on the line, so each case starts from its own ENQ.
        link.flushrx();
        auto unit = answer_enq(peer, c.bytes);
        if (c.expected < 0) {
            // A rejected attempt is asked for again; one attempt is enough to see it fail.
            EXPECT_FALSE(link.readresponse(vornlink::kStxWindowMs)) << c.legend;
            unit.get();
        } else {
            // Taken: the code, the status bytes and the data, the frame's last bytes
            // before ETX and the check byte.
            unsigned char buf[256];
            EXPECT_EQ(link.getresponse(buf), c.expected) << c.legend;
            unit.get();
            // handed is the expected count of bytes ending just before ETX and the check byte. For
            // the good reply that is the code, the three status bytes and 1 2 3 4.
            const std::vector<uint8_t> handed(c.bytes.end() - 2 - c.expected, c.bytes.end() - 2);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.expected), handed) << c.legend;
        }
        // Drains whatever the link wrote after the reply, so it does not reach the next case's ENQ
        // reader.
        peer.read(50);
    }
}

TEST_F(FrameProtocol, BadFirstAttemptIsRetriedWithFreshEnq) {
    const auto good = vornsim::build_reply({0x50, 0x00, '0', '0', {}});
    // The far end answers the first ENQ with a corrupt frame and the second with a good one,
    // counting the ENQs it sees. A count of 2 shows the retry asks again with a fresh ENQ.
    auto unit = std::async(std::launch::async, [&] {
        int enqs = 0;
        auto e = peer.read(1500, 1);
        enqs += static_cast<int>(e.size());
        peer.write(bad_check(good));
        e = peer.read(1500, 1);
        enqs += static_cast<int>(e.size());
        peer.write(good);
        return enqs;
    });
    unsigned char buf[256];
    // A status-only reply hands over four bytes: the code and the three status bytes.
    EXPECT_EQ(link.getresponse(buf), 4);
    EXPECT_EQ(unit.get(), 2);
}

TEST_F(FrameProtocol, SilentUnitGivesUpAfterSixAttempts) {
    unsigned char buf[256];
    const auto t0 = Clock::now();
    EXPECT_EQ(link.getresponse(buf), -1);
    const long took = ms_since(t0);
    // Each silent attempt waits out the STX window and then the retry sleep, so all attempts
    // together take at least kReplyAttempts times that sum.
    const long floor = fixed::kReplyAttempts * (fixed::kStxWindowMs + fixed::kReplyRetrySleepMs);
    EXPECT_GE(took, floor - fixed::kReplyAttempts * 2);
    EXPECT_LT(took, floor + 800);
    EXPECT_EQ(peer.read(50).size(), static_cast<size_t>(fixed::kReplyAttempts)) << "one ENQ per attempt";
}

// The length byte and every byte after it each get the byte window, no less.
TEST_F(FrameProtocol, UnitFallingSilentMidFrameEndsTheAttempt) {
    const struct {
        const char* legend;
        std::vector<uint8_t> sent;
    } rows[] = {
        {"silent after STX", {0x02}},
        {"silent within the data", {0x02, 0x08, 0x50, 0x20}},
    };
    for (const auto& row : rows) {
        link.flushrx();
        auto unit = answer_enq(peer, row.sent);
        const auto t0 = Clock::now();
        // The far end answers at once, so the time spent is the byte window after the last byte
        // that came, not the STX window.
        EXPECT_FALSE(link.readresponse(vornlink::kStxWindowMs)) << row.legend;
        unit.get();
        EXPECT_GE(ms_since(t0), fixed::kByteWindowMs - 2) << row.legend;
        EXPECT_LT(ms_since(t0), fixed::kByteWindowMs + 500) << row.legend;
    }
}

TEST(LinkClock, TimeoutWindows) {
    // The clock works without an open device, so a path that does not exist is enough.
    icprCore link("/nonexistent");
    link.settimeorigin();
    // Right after settimeorigin, no zero, negative or long window has elapsed. After 20 ms of
    // sleep, a 10 ms window has.
    EXPECT_FALSE(link.istimeout(0));
    EXPECT_FALSE(link.istimeout(-5));
    EXPECT_FALSE(link.istimeout(10000));
    icprCore::sleep(20);
    EXPECT_TRUE(link.istimeout(10));
}

}  // namespace
