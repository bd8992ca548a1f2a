// Input left on the line from an earlier exchange (a reply the unit gave twice, or
// late to an enquiry already given up) is dropped before the next request frame goes
// out. Taken for the frame's acknowledgement, each stale byte would send the frame
// again, and the unit carries out every copy.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link/icprcore.h"
#include "link/link_protocol.h"
#include "sim/reply.h"
#include "tests/support/pty_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A write's answer as the unit sends it: reader code 0x8B and the pointer.
Bytes stale_reply() {
    vornsim::ReplyStatus st;
    st.code = 0xD1;
    st.rps1 = 0x20;
    st.rps2 = 0x30;
    st.rps3 = 0x30;
    st.data = {0x8B, 0x00, 0x0A};
    return vornsim::build_reply(st);
}

const Bytes kFrame = {0x02, 0x06, 0xF0, 0, 0, 0, 0x03, 0xF5};  // command 0xF0, no payload

struct Case {
    const char* legend;
    size_t early;       // bytes of the stale reply on the line before the frame is sent
    int rest_after_ms;  // the rest arrives this much later (-1: none)
};

TEST(StaleInput, IsDroppedBeforeTheFrameWhichGoesOutOnce) {
    const Bytes stale = stale_reply();
    const Case cases[] = {
        {"whole reply waiting", stale.size(), -1},
        {"reply still arriving", 4, 5},
        {"two replies waiting", 2 * stale.size(), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        vorntest::PtyPeer peer;
        icprCore link{peer.slave_path().c_str()};
        Bytes line = stale;
        if (c.early > stale.size()) line.insert(line.end(), stale.begin(), stale.end());
        peer.write(Bytes(line.begin(), line.begin() + static_cast<long>(c.early)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // on the host's side of the line
        auto unit = std::async(std::launch::async, [&] {
            if (c.rest_after_ms >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.rest_after_ms));
                peer.write(Bytes(line.begin() + static_cast<long>(c.early), line.end()));
            }
            const Bytes got = peer.read(1500, kFrame.size());
            peer.write({vornlink::ACK});
            return got;
        });
        uint8_t none = 0;
        testing::internal::CaptureStderr();
        link.settrace(true);
        EXPECT_TRUE(link.send(0xF0, &none, 0));
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(unit.get(), kFrame);
        EXPECT_EQ(link.lasttransmissions(), 1);
        EXPECT_TRUE(peer.read(100).empty()) << "the frame went out once";
        // The trace names what was dropped, byte for byte, before the frame.
        std::string want = "stale";
        char hex[4];
        for (size_t i = 0; i < (c.early > stale.size() ? 2 * stale.size() : stale.size()); ++i) {
            std::snprintf(hex, sizeof hex, " %02x", line[i]);
            want += hex;
        }
        want += "\ntx 02 06 f0 00 00 00 03 f5\nrx 06\n";
        EXPECT_EQ(trace, want);
    }
}

// Without --trace a dropped reply writes nothing: a line that hiccups adds no console
// line.
TEST(StaleInput, DroppedSilentlyWithoutTrace) {
    vorntest::PtyPeer peer;
    icprCore link{peer.slave_path().c_str()};
    peer.write(stale_reply());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto unit = std::async(std::launch::async, [&] {
        peer.read(1500, kFrame.size());
        peer.write({vornlink::ACK});
    });
    uint8_t none = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(link.send(0xF0, &none, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unit.get();
}

}  // namespace
