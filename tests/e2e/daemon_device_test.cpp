// The serial device and the command block as the real daemon holds them: a device
// that is not there yet or goes away and comes back, and a second daemon that must not
// take over a key or a device a live daemon serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/daemon_process.h"
#include "tests/support/pty_peer.h"

namespace {

using namespace vorntest;

constexpr uint8_t kPrinterStatus = CMD_PRT_STATUS;
constexpr int kRefused = 1;
// A bring-up is tried every 500 ms, with a 10 s pause after every 11 failures.
constexpr int kBringUpMs = 30000;

using DeviceComesAndGoes = DaemonProcess;

bool start_sim(ChildProcess& sim, const std::string& link) {
    if (!sim.start({bin_path("sim/vornsim"), "--link", link})) return false;
    return wait_until([&] { return access(link.c_str(), F_OK) == 0; }, 5000);
}

void stop_sim(ChildProcess& sim) {
    kill(sim.pid(), SIGTERM);  // it closes the line and removes its link
    sim.wait_exit(5000);
}

TEST_F(DeviceComesAndGoes, OpenedWhenItAppearsAndAgainAfterARestart) {
    const std::string link = dir + "/tty";
    const std::string missing = "cannot open serial device " + link + ": No such file or directory\n";
    ASSERT_TRUE(start_daemon(link));
    ASSERT_TRUE(daemon.wait_for_err(missing, 5000)) << daemon.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // several bring-up attempts
    EXPECT_EQ(count_of(daemon.err(), "cannot open serial device"), 1) << "said once, not at every attempt";
    VORNSHM* b = attach();
    ASSERT_NE(b, nullptr);

    ChildProcess sim;
    ASSERT_TRUE(start_sim(sim, link));
    ASSERT_TRUE(wait_alive(b, kBringUpMs)) << daemon.err();
    ASSERT_TRUE(request(b, kPrinterStatus, 5000));
    EXPECT_EQ(b->ret, 0);

    // The simulated unit restarts: its line hangs up and its link goes, then both come
    // back on another pseudo-terminal.
    stop_sim(sim);
    ASSERT_TRUE(daemon.wait_for_err("reboot unit.\n", 15000)) << daemon.err();
    ASSERT_TRUE(daemon.wait_for_err(missing, 15000, 2)) << daemon.err();
    ChildProcess again;
    ASSERT_TRUE(start_sim(again, link));
    ASSERT_TRUE(wait_alive(b, kBringUpMs)) << daemon.err();
    ASSERT_TRUE(request(b, kPrinterStatus, 5000));
    EXPECT_EQ(b->ret, 0);
    EXPECT_EQ(count_of(daemon.err(), "cannot open serial device"), 2) << "once for each time it went";
    stop_sim(again);
    shmdt(b);
}

using SecondDaemon = DaemonWithUnit;

TEST_F(SecondDaemon, RefusedOnTheKeyOrTheDeviceOfALiveOne) {
    PtyPeer other_line;
    const int other_key = unique_shm_key(4);
    struct Case {
        const char* legend;
        int key;
        std::string device;
        std::string message;
    } cases[] = {
        {"same key", key, other_line.slave_path(),
         "vorndaemon: another daemon (pid " + std::to_string(daemon.pid()) + ") serves the command block of key " +
             std::to_string(key) + "; not starting\n"},
        {"same device", other_key, unit->device(),
         "vorndaemon: serial device " + unit->device() + " is held by another process; not starting\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        remove_segment(other_key);
        b->param = 0x5A5A5A5A;  // a client's field: a second start would clear it
        const uint16_t seq = b->seqno;
        const std::string second_pidfile = dir + "/second.pid";
        ChildProcess second;
        ASSERT_TRUE(start_daemon_as(second, c.device, c.key, second_pidfile));
        EXPECT_EQ(second.wait_exit(5000), kRefused);
        EXPECT_NE(second.err().find(c.message), std::string::npos) << second.err();
        EXPECT_NE(access(second_pidfile.c_str(), F_OK), 0) << "no pid file";
        EXPECT_EQ(b->param, 0x5A5A5A5Au) << "the live block was touched";
        EXPECT_EQ(b->seqno, seq);
        ASSERT_TRUE(request(b, kPrinterStatus, 5000)) << "the live daemon still serves";
        EXPECT_EQ(b->ret, 0);
    }
    remove_segment(other_key);
}

TEST_F(SecondDaemon, AKilledDaemonHoldsNeitherKeyNorDevice) {
    daemon.kill_now();
    ASSERT_EQ(unlink(pidfile.c_str()), 0);  // the stale pid file still stops a start
    ChildProcess next;
    ASSERT_TRUE(start_daemon_as(next, unit->device(), key, pidfile));
    EXPECT_TRUE(next.wait_for_err("RPS1=", 5000, 2)) << next.err();
    ASSERT_TRUE(request(b, kPrinterStatus, 5000));
    EXPECT_EQ(b->ret, 0);
}

}  // namespace
