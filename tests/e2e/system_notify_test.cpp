// The daemon under systemd (Type=notify): READY=1 once the command block exists, STATUS
// with the unit's state, WATCHDOG=1 from the service loop at half the period asked for,
// all on the notification socket only, nothing of it on the console.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/daemon_process.h"
#include "tests/support/notify_socket.h"

namespace {

using namespace vorntest;

constexpr int kBringupMs = 5000;

class DaemonUnderSystemd : public DaemonWithUnit {
protected:
    // Empty: no watchdog asked for.
    virtual const char* watchdog_usec() { return "200000"; }

    void SetUp() override {
        socket_dir = make_temp_dir("notify");
        sock = std::make_unique<NotifySocket>(socket_dir + "/notify");
        ASSERT_TRUE(sock->bound());
        // The daemon inherits the test's environment, as it would systemd's.
        setenv("NOTIFY_SOCKET", (socket_dir + "/notify").c_str(), 1);
        if (*watchdog_usec()) setenv("WATCHDOG_USEC", watchdog_usec(), 1);
        DaemonWithUnit::SetUp();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }
    bool wait_message(const std::string& m, int ms, size_t times = 1) {
        return sock->receive_until([&](const std::vector<std::string>&) { return sock->count(m) >= times; }, ms);
    }
    std::string all() const {
        std::string s;
        for (const auto& m : sock->messages) s += "[" + m + "] ";
        return s;
    }

    std::string socket_dir;
    std::unique_ptr<NotifySocket> sock;
};

TEST_F(DaemonUnderSystemd, ReadyThenServingAndPingsWhileIdle) {
    ASSERT_TRUE(wait_message("STATUS=serving: unit up", kBringupMs)) << all();
    EXPECT_EQ(sock->messages.front(), "READY=1\nSTATUS=bringing the unit up") << all();
    // Half of 200 ms: some ten a second; a loaded machine still sends several.
    const size_t before = sock->count("WATCHDOG=1");
    sock->receive_until([](const std::vector<std::string>&) { return false; }, 1000);
    EXPECT_GE(sock->count("WATCHDOG=1") - before, 3u) << all();
    // The console is the daemon's own: none of this shows there.
    for (const char* word : {"READY", "STATUS", "WATCHDOG"})
        EXPECT_EQ(daemon.err().find(word), std::string::npos) << daemon.err();
    EXPECT_EQ(daemon.err().rfind("vorndaemon kicked.\nvorndaemon (build ", 0), 0u) << daemon.err();
}

TEST_F(DaemonUnderSystemd, PingsGoOnWhileOneCommandWaitsOnTheUnit) {
    ASSERT_TRUE(wait_message("STATUS=serving: unit up", kBringupMs)) << all();
    // A silent unit keeps one request in its three transmissions for some 3.6 s, far past
    // the 200 ms period: the pings must come from inside the command, not only between.
    vornsim::Fault silent;
    silent.kind = vornsim::FaultKind::Silence;
    silent.count = 3;
    unit->add_fault(silent);
    const size_t before = sock->count("WATCHDOG=1");
    b->cmd = CMD_PRT_STATUS;
    const uint16_t mine = static_cast<uint16_t>(b->seqno + 1);
    b->seqno = mine;
    // The daemon moves the counter on once more when the request has run.
    ASSERT_TRUE(sock->receive_until([&](const std::vector<std::string>&) { return b->seqno != mine; }, 15000)) << all();
    EXPECT_GE(sock->count("WATCHDOG=1") - before, 10u) << all();
}

// No unit at first: the device appears later, and goes again.
class DaemonAwaitingItsUnit : public DaemonProcess {
protected:
    void SetUp() override {
        DaemonProcess::SetUp();
        sock = std::make_unique<NotifySocket>(dir + "/notify");
        ASSERT_TRUE(sock->bound());
        setenv("NOTIFY_SOCKET", (dir + "/notify").c_str(), 1);
        setenv("WATCHDOG_USEC", "200000", 1);
        const bool started = start_daemon(dir + "/tty");
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        ASSERT_TRUE(started);
    }
    bool wait_message(const std::string& m, int ms, size_t times = 1) {
        return sock->receive_until([&](const std::vector<std::string>&) { return sock->count(m) >= times; }, ms);
    }
    std::unique_ptr<NotifySocket> sock;
};

TEST_F(DaemonAwaitingItsUnit, FailingBringUpsStillPingAndTheStatusFollowsTheUnit) {
    ASSERT_TRUE(wait_message("READY=1\nSTATUS=bringing the unit up", kBringupMs));
    // Bring-ups fail every 500 ms; the loop that runs them pings all the same.
    ASSERT_TRUE(wait_message("WATCHDOG=1", 5000, 3));
    EXPECT_EQ(sock->count("STATUS=serving: unit up"), 0u);

    auto unit = std::make_unique<vornsim::Unit>(vornsim::UnitOptions());
    ASSERT_TRUE(unit->start());
    ASSERT_EQ(symlink(unit->device().c_str(), (dir + "/tty").c_str()), 0);
    ASSERT_TRUE(wait_message("STATUS=serving: unit up", 30000)) << daemon.err();

    unit.reset();  // its line hangs up and goes
    ASSERT_TRUE(wait_message("STATUS=bringing the unit up", 30000)) << daemon.err();
}

class DaemonWithoutWatchdog : public DaemonUnderSystemd {
protected:
    const char* watchdog_usec() override { return ""; }
};

TEST_F(DaemonWithoutWatchdog, ReadyAndStatusButNoPings) {
    ASSERT_TRUE(wait_message("STATUS=serving: unit up", kBringupMs)) << all();
    sock->receive_until([](const std::vector<std::string>&) { return false; }, 500);
    EXPECT_EQ(sock->count("WATCHDOG=1"), 0u) << all();
}

// The shipped units wait for READY=1 and ask for the watchdog.
TEST(DaemonUnits, AreNotifyUnitsWithAWatchdog) {
    for (const char* name : {"vorndaemon.service.in", "vorndaemon@.service.in"}) {
        const std::string unit = read_file(std::string(VORN_SOURCE_DIR) + "/deploy/" + name);
        EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << name;
        EXPECT_NE(unit.find("\nWatchdogSec="), std::string::npos) << name;
    }
}

}  // namespace
