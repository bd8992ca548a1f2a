// The daemon under systemd (Type=notify): READY=1 once the command block exists, STATUS
// with the unit's state, WATCHDOG=1 from the service loop at half the period asked for,
// all on the notification socket only, nothing of it on the console.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/daemon_process.h"

namespace {

using namespace vorntest;

constexpr int kBringupMs = 5000;
constexpr int kReplyWaitMs = 100;

// The socket systemd would own: a unix datagram socket the test binds and reads.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{0, kReplyWaitMs * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // Collects messages until `done` holds for the ones so far or ms passed.
    template <class Pred>
    bool receive_until(Pred done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done(messages)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            char buf[512];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
        }
        return true;
    }
    size_t count(const std::string& m) const {
        size_t n = 0;
        for (const auto& x : messages) n += x == m;
        return n;
    }
    std::vector<std::string> messages;

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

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

TEST_F(DaemonUnderSystemd, AUnitLostIsShownAndTheBringUpStillPings) {
    ASSERT_TRUE(wait_message("STATUS=serving: unit up", kBringupMs)) << all();
    // Dark for longer than the status query's own retries, so that bring-ups fail.
    unit->power_off(12000);
    ASSERT_TRUE(daemon.wait_for_err("reboot unit.\n", 15000)) << daemon.err();
    ASSERT_TRUE(wait_message("STATUS=serving: unit up", 30000, 2)) << all();
    const auto& m = sock->messages;
    const auto lost = std::find(m.begin(), m.end(), "STATUS=bringing the unit up");
    ASSERT_NE(lost, m.end()) << all();
    const auto back = std::find(lost, m.end(), "STATUS=serving: unit up");
    EXPECT_GT(std::count(lost, back, "WATCHDOG=1"), 0) << "the failing bring-ups ping: " << all();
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
