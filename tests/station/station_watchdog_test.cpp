// The station's watchdog thread: READY=1 after its first check, pings only while the
// check says the station works (a failing or hanging check holds them back, which is what
// lets systemd restart it), STATUS with the check's line, STOPPING=1 at the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "station/station_watchdog.h"
#include "tests/support/notify_socket.h"
#include "tests/support/test_support.h"

namespace {

using vorntest::NotifySocket;

TEST(StationWatchdog, PingsOnlyWhileTheStationWorks) {
    const std::string path = vorntest::make_temp_dir("watchdog") + "/notify";
    NotifySocket sock(path);
    ASSERT_TRUE(sock.bound());
    // Read at every message, as systemd's library does: set for the whole test.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("WATCHDOG_USEC", "100000", 1);
    struct Unset {
        ~Unset() {
            unsetenv("NOTIFY_SOCKET");
            unsetenv("WATCHDOG_USEC");
        }
    } unset;
    vorn::SystemNotifier notify;
    if (!notify.enabled()) GTEST_SKIP() << "built without libsystemd";

    std::atomic<bool> works{true};
    vornstation::StationWatchdog dog(notify, [&](std::string* status) {
        *status = works ? "fine" : "stuck";
        return works.load();
    });
    dog.start();
    const auto seen = [&](const std::string& m, size_t times = 1) {
        return sock.receive_until([&](const std::vector<std::string>&) { return sock.count(m) >= times; }, 5000);
    };
    const auto all = [&] {
        std::string out;
        for (const auto& x : sock.messages) out += "[" + x + "] ";
        return out;
    };
    ASSERT_TRUE(seen("WATCHDOG=1", 3)) << all();
    EXPECT_EQ(sock.messages.front(), "READY=1\nSTATUS=fine");

    works = false;
    ASSERT_TRUE(seen("STATUS=stuck"));
    sock.receive_until([](const std::vector<std::string>&) { return false; }, 500);  // some five periods
    const auto& m = sock.messages;
    const auto stuck = std::find(m.begin(), m.end(), "STATUS=stuck");
    EXPECT_EQ(std::count(stuck, m.end(), "WATCHDOG=1"), 0) << "no ping while the check fails";

    works = true;
    ASSERT_TRUE(seen("STATUS=fine", 1));
    ASSERT_TRUE(seen("WATCHDOG=1", sock.count("WATCHDOG=1") + 1)) << "pings again";
    dog.stop();
    EXPECT_TRUE(seen("STOPPING=1"));
}

}  // namespace
