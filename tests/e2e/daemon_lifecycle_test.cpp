// The real vorndaemon binary as an operator starts it: pid file, banner, initial
// block, bring-up retries, keepalive, re-bring-up, and a client request round trip.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "contract/vornshm.h"
#include "link/unit_codes.h"
#include "sim/unit.h"
#include "tests/e2e/daemon_process.h"
#include "tests/support/pty_peer.h"

namespace {

using namespace vorntest;

using Lifecycle = DaemonProcess;

TEST_F(Lifecycle, ExistingPidFileStopsTheStart) {
    { std::ofstream(pidfile) << "99999"; }
    ASSERT_TRUE(start_daemon("/nonexistent"));
    EXPECT_EQ(daemon.wait_exit(5000), 0);
    EXPECT_EQ(daemon.err(), "process exist.\n");
    EXPECT_LT(shmget(key, 0, 0), 0) << "nothing else is touched";
}

TEST_F(Lifecycle, PidFileNamePlantedAsALinkIsNotFollowed) {
    const std::string target = dir + "/planted";
    ASSERT_EQ(symlink(target.c_str(), pidfile.c_str()), 0);
    PtyPeer line;
    ASSERT_TRUE(start_daemon(line.slave_path()));
    ASSERT_TRUE(daemon.wait_for_err("-Offline-\n", 5000));  // after the pid file
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the daemon wrote through the link";
}

TEST_F(Lifecycle, SilentUnitStartupBannerAndFailureCount) {
    PtyPeer line;  // nobody answers on it
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_daemon(line.slave_path()));
    ASSERT_TRUE(daemon.wait_for_err("-Offline-\n", 5000));
    const std::regex banner(
        "vorndaemon kicked\\.\nvorndaemon \\(build \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Rev\\.\\d+\\) "
        "-Offline-\n");
    EXPECT_TRUE(std::regex_search(daemon.err(), banner)) << daemon.err();
    EXPECT_EQ(read_file(pidfile), std::to_string(daemon.pid())) << "digits only, no newline";

    VORNSHM* b = attach();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->seqno, 1);
    EXPECT_EQ(b->blockptr, 0xFFFF);
    EXPECT_EQ(b->statflag & VORN_STAT_ALIVE, 0);

    // Each bring-up: three transmissions of the initialise frame, 1.2 s apart, then 500 ms.
    ASSERT_TRUE(daemon.wait_for_err("failed to initialize IC R/W UNIT\n", 70000));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(secs, 11 * 3.6);
    const auto bytes = line.read(200);
    const std::vector<uint8_t> init = {0x02, 0x07, unitcmd::INIT, 0, 0, 0, '0', 0x03, 0x24};
    int frames = 0;
    for (size_t i = 0; i + init.size() <= bytes.size(); ++i)
        if (std::equal(init.begin(), init.end(), bytes.begin() + static_cast<long>(i))) ++frames;
    EXPECT_EQ(frames, 33) << "eleven failed bring-ups before the first report";
    EXPECT_EQ(count_of(daemon.err(), "failed to initialize"), 1);
    shmdt(b);
}

using LifecycleWithUnit = DaemonWithUnit;

TEST_F(LifecycleWithUnit, ServesAStatusRequestAndQueriesWhenIdle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!(b->statflag & VORN_STAT_ALIVE) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(b->statflag & VORN_STAT_ALIVE);
    ASSERT_TRUE(request(b, CMD_PRT_STATUS, 5000));
    EXPECT_EQ(b->ret, 0);
    EXPECT_EQ(b->ctrl & VORN_CTRL_BUSY, 0);
    EXPECT_EQ(count_of(daemon.err(), "exec\n"), 1);

    // Left idle, the daemon asks the unit for its status by itself.
    const size_t before = frames_of(unitcmd::STATUS);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_GT(frames_of(unitcmd::STATUS), before);
}

TEST_F(LifecycleWithUnit, UnknownOrHeldRequestIsLoggedOnceAndDoesNotSpin) {
    b->cmd = 0x99;
    b->seqno = static_cast<uint16_t>(b->seqno + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(b->ret, RET_UNKNOWN);
    EXPECT_EQ(count_of(daemon.err(), "exec\n"), 1);
    // The daemon's own CPU time stays small while the request waits.
    std::ifstream stat("/proc/" + std::to_string(daemon.pid()) + "/stat");
    std::string tok;
    long utime = 0, stime = 0;
    for (int i = 1; stat >> tok; ++i) {
        if (i == 14) utime = std::stol(tok);
        if (i == 15) {
            stime = std::stol(tok);
            break;
        }
    }
    EXPECT_LT(utime + stime, sysconf(_SC_CLK_TCK) / 2) << "no busy loop on a refused request";
    // The client corrects the code: the same request now runs.
    b->cmd = CMD_PRT_STATUS;
    const uint16_t mine = b->seqno;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (b->seqno == mine && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(b->seqno, mine);
    EXPECT_EQ(b->ret, 0);
}

TEST_F(LifecycleWithUnit, HeldRequestWaitsWithoutTouchingTheBlockOrTheUnit) {
    // A client that keeps its hold bit: the request stays pending, and nothing the
    // client reads is overwritten meanwhile, not even by a status query.
    b->ctrl |= VORN_CTRL_HOLD;
    b->cmd = CMD_PRT_STATUS;
    b->ret = 0x5A;
    const uint16_t mine = static_cast<uint16_t>(b->seqno + 1);
    b->seqno = mine;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a status query under way ends
    unit->clear_frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(unit->frames().empty());
    EXPECT_EQ(b->ret, 0x5A);
    EXPECT_EQ(b->seqno, mine) << "the held request did not run";
    EXPECT_EQ(count_of(daemon.err(), "exec\n"), 1) << "logged once";
    b->ctrl &= static_cast<uint8_t>(~VORN_CTRL_HOLD);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (b->seqno == mine && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(b->seqno, mine) << "released, it runs";
}

TEST_F(LifecycleWithUnit, BringsTheUnitUpAgainAfterSilence) {
    unit->power_off(5000);
    ASSERT_TRUE(daemon.wait_for_err("reboot unit.\n", 15000)) << daemon.err();
    const size_t inits = frames_of(unitcmd::INIT);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (frames_of(unitcmd::INIT) == inits && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Wait for the alive bit: the unit answered a bring-up after coming back.
    while (!(b->statflag & VORN_STAT_ALIVE) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(b->statflag & VORN_STAT_ALIVE);
    ASSERT_TRUE(request(b, CMD_PRT_STATUS, 5000));
    EXPECT_EQ(b->ret, 0);
}

}  // namespace
