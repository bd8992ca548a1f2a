// The shipped programs together, as users run them: vornsim with a card deck,
// vorndaemon against it, and vornctl. The protocol itself is the client layer's to
// check; here is what only the real processes show.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "contract/vornshm.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace vorntest;

class ShippedPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("e2e");
        key = unique_shm_key(5);
        remove_segment(key);
        ASSERT_TRUE(sim.start({bin_path("sim/vornsim"), "--deck", dir + "/deck", "--link", dir + "/tty", "--cards", "3",
                               "--control", dir + "/ctl"}));
        for (int i = 0; i < 200 && access((dir + "/tty").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access((dir + "/tty").c_str(), F_OK), 0) << sim.err();
        ASSERT_TRUE(daemon.start({bin_path("vorndaemon"), "--device", dir + "/tty", "--shm-key", std::to_string(key),
                                  "--pid-file", dir + "/vornd.pid"}));
        ASSERT_TRUE(daemon.wait_for_err("RPS1=", 5000, 2)) << daemon.err();
    }
    void TearDown() override {
        daemon.kill_now();
        sim.kill_now();
        remove_segment(key);
    }

    // Runs vornctl to completion; returns its exit status.
    int vornctl(std::vector<std::string> args, int ms = 120000) {
        ChildProcess p;
        if (!start_vornctl(&p, std::move(args))) return -1;
        const int rc = p.wait_exit(ms);
        last_err = p.err();
        return rc;
    }

    // One line to vornsim's control socket; its answer.
    std::string control(const std::string& line) { return sim_control(dir + "/ctl", line); }

    // Waits until the daemon runs a card read (header or pages) for a client.
    bool read_running() {
        const int id = shmget(key, 0, 0);
        void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
        if (p == reinterpret_cast<void*>(-1)) return false;
        const auto* blk = static_cast<const VORNSHM*>(p);
        bool running = false;
        for (int i = 0; i < 5000 && !running; ++i) {
            const uint8_t cmd = __atomic_load_n(&blk->cmd, __ATOMIC_SEQ_CST);
            running = (__atomic_load_n(&blk->ctrl, __ATOMIC_SEQ_CST) & VORN_CTRL_BUSY) &&
                      (cmd == ATOM_READHEADER || cmd == ATOM_READALL);
            if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        shmdt(p);
        return running;
    }

    // vornctl, started and left running.
    bool start_vornctl(ChildProcess* p, std::vector<std::string> args) {
        std::vector<std::string> argv = {bin_path("client/vornctl"), "--key",      std::to_string(key), "--lock-file",
                                         dir + "/client.lock",       "--pid-file", dir + "/vornd.pid"};
        argv.insert(argv.end(), args.begin(), args.end());
        return p->start(argv);
    }

    std::string dir, last_err;
    int key = 0;
    ChildProcess sim, daemon;
};

// vornctl processes racing for one unit: each waits for the client lock in turn, and
// the daemon announces every request once, none lost and none run twice.
TEST_F(ShippedPrograms, RacingClientsAllGetTheirRequestsRun) {
    constexpr int kClients = 3, kRequests = 4;
    const int before = count_of(daemon.err(), "exec\n");
    for (int round = 0; round < kRequests; ++round) {
        ChildProcess clients[kClients];
        for (ChildProcess& c : clients) ASSERT_TRUE(start_vornctl(&c, {"status"}));
        for (ChildProcess& c : clients) EXPECT_EQ(c.wait_exit(60000), 0) << c.err();
    }
    EXPECT_EQ(count_of(daemon.err(), "exec\n") - before, kClients * kRequests) << daemon.err();
}

// A vornctl killed inside a card read: the daemon finishes the read, the lock goes with
// the process, the next vornctl is served, and no dump of the half read is left.
TEST_F(ShippedPrograms, ClientKilledMidRequestLeavesTheBlockUsable) {
    ASSERT_EQ(vornctl({"feed"}), 0) << last_err;
    ChildProcess reader;
    ASSERT_TRUE(start_vornctl(&reader, {"read", dir + "/gone.bin"}));
    ASSERT_TRUE(read_running()) << reader.err();
    reader.kill_now();
    EXPECT_EQ(vornctl({"status"}), 0) << last_err;
    EXPECT_NE(access((dir + "/gone.bin").c_str(), F_OK), 0) << "the killed read left a dump";
    ASSERT_EQ(vornctl({"read", dir + "/after.bin"}), 0) << last_err;
    EXPECT_EQ(read_file(dir + "/after.bin").size(), 2048u);
}

TEST_F(ShippedPrograms, DumpRoundTripKeepsTheContent) {
    ASSERT_EQ(vornctl({"feed"}), 0) << last_err;
    ASSERT_EQ(vornctl({"read", dir + "/first.bin"}), 0) << last_err;
    ASSERT_EQ(vornctl({"write", dir + "/first.bin"}), 0) << last_err;
    ASSERT_EQ(vornctl({"read", dir + "/second.bin"}), 0) << last_err;
    const std::string a = read_file(dir + "/first.bin"), b = read_file(dir + "/second.bin");
    ASSERT_EQ(a.size(), 2048u);
    ASSERT_EQ(b.size(), 2048u);
    // The write steps counters A and B (bytes 48-51); everything else reads back the same.
    EXPECT_EQ(a.substr(0, 48), b.substr(0, 48));
    EXPECT_EQ(a.substr(52), b.substr(52));

    // A dump of any other size is refused before anything is sent.
    { std::ofstream(dir + "/short.bin") << "too short"; }
    EXPECT_EQ(vornctl({"write", dir + "/short.bin"}), 2);
    EXPECT_NE(last_err.find("2048"), std::string::npos) << last_err;
}

TEST_F(ShippedPrograms, StoppedDaemonIsAClearErrorNotAHang) {
    daemon.kill_now();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vornctl({"status", "--timeout", "3"}), 3) << last_err;  // daemon not running
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(last_err.find("not running"), std::string::npos) << last_err;
}

TEST_F(ShippedPrograms, DaemonKilledMidReadIsReportedGoneNotTimedOut) {
    ASSERT_EQ(vornctl({"feed"}), 0) << last_err;
    ChildProcess reader;
    ASSERT_TRUE(start_vornctl(&reader, {"read", dir + "/gone.bin"}));
    ASSERT_TRUE(read_running()) << reader.err();
    daemon.kill_now();
    // The read's own time-out is two minutes; the daemon's end is noticed long before.
    EXPECT_EQ(reader.wait_exit(60000), 3) << reader.err();
    EXPECT_NE(reader.err().find("daemon gone"), std::string::npos) << reader.err();
    EXPECT_NE(access((dir + "/gone.bin").c_str(), F_OK), 0) << "a dump was written";
}

TEST_F(ShippedPrograms, UnitLostMidReadIsAFailureAndWritesNoDump) {
    ASSERT_EQ(vornctl({"feed"}), 0) << last_err;
    ChildProcess reader;
    ASSERT_TRUE(start_vornctl(&reader, {"read", dir + "/lost.bin"}));
    ASSERT_TRUE(read_running()) << reader.err();
    // Long enough that the daemon's retries give up before the unit is back.
    ASSERT_EQ(control("power-off 60000"), "ok\n");
    const int rc = reader.wait_exit(200000);
    EXPECT_NE(rc, 0) << reader.err();
    EXPECT_NE(rc, -1) << "vornctl did not end";
    EXPECT_NE(reader.err().find("stopped answering"), std::string::npos) << reader.err();
    EXPECT_NE(access((dir + "/lost.bin").c_str(), F_OK), 0) << "a dump was written";
}

}  // namespace
