// The real vorndaemon binary in a child process on its own key, pid file and folder,
// and the command block as a client sees it.
#ifndef VORN_TESTS_DAEMON_PROCESS_H
#define VORN_TESTS_DAEMON_PROCESS_H

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/vornshm.h"
#include "sim/unit.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace vorntest {

// True once done() holds, false when ms passed first.
template <class Pred>
bool wait_until(Pred done, int ms) {
    // The deadline is fixed once on the steady clock, and done() is checked before it on each
    // pass, so a predicate already true returns true even with ms 0. Otherwise the loop polls
    // about once a millisecond.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Each test gets its own temp folder, pid file and shared-memory key. The daemon child is killed
// in TearDown, so a failing assertion cannot leave it running into the next test.
class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("life");
        pidfile = dir + "/vornd.pid";
        key = unique_shm_key(3);
        // Removed before any daemon starts, so attach() cannot find a segment left under this key
        // by an earlier run.
        remove_segment(key);
    }
    void TearDown() override {
        // The daemon goes first; the segment is removed only once nothing is left serving it.
        daemon.kill_now();
        remove_segment(key);
    }
    bool start_daemon(const std::string& device, const std::vector<std::string>& more = {}) {
        return start_daemon_as(daemon, device, key, pidfile, more);
    }
    // Static and given its own child, key and pid file, so a test can start a second daemon
    // besides `daemon`; extra flags follow the fixed ones.
    static bool start_daemon_as(ChildProcess& child, const std::string& device, int key, const std::string& pidfile,
                                const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {bin_path("vorndaemon"), "--device",   device, "--shm-key",
                                         std::to_string(key),    "--pid-file", pidfile};
        argv.insert(argv.end(), more.begin(), more.end());
        return child.start(argv);
    }
    VORNSHM* attach() {
        // Flags 0 only attach an existing segment: this returns null until the daemon has created
        // it.
        int id = shmget(key, VORNSHM_SIZE, 0);
        if (id < 0) return nullptr;
        void* p = shmat(id, nullptr, 0);
        // shmat reports failure as (void*)-1, not null, so that value is mapped to nullptr here.
        return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<VORNSHM*>(p);
    }
    // Submits cmd as a client does and waits for completion.
    bool request(VORNSHM* b, uint8_t cmd, int ms) {
        while (b->ctrl & VORN_CTRL_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The command goes in before seqno moves, since the seqno change is what marks the request
        // as new.
        b->cmd = cmd;
        // Wraps in 16 bits: seqno 65535 gives mine 0.
        const uint16_t mine = static_cast<uint16_t>(b->seqno + 1);
        b->seqno = mine;
        // Completion is the daemon moving seqno away from mine again. This gives false if ms pass
        // first; the BUSY wait above has no limit.
        return wait_seqno_moved(b, mine, ms);
    }
    static bool wait_seqno_moved(VORNSHM* b, uint16_t from, int ms) {
        return wait_until([&] { return b->seqno != from; }, ms);
    }
    static bool wait_alive(VORNSHM* b, int ms) {
        return wait_until([&] { return (b->statflag & VORN_STAT_ALIVE) != 0; }, ms);
    }

    std::string dir, pidfile;
    int key = 0;
    ChildProcess daemon;
};

// The daemon serving a simulated unit in this process, up and idle.
class DaemonWithUnit : public DaemonProcess {
protected:
    // Hooks a subclass overrides; SetUp reads both before the unit and the daemon start.
    virtual vornsim::UnitOptions unit_options() { return vornsim::UnitOptions(); }
    virtual std::vector<std::string> daemon_options() { return {}; }

    void SetUp() override {
        DaemonProcess::SetUp();
        unit = std::make_unique<vornsim::Unit>(unit_options());
        ASSERT_TRUE(unit->start());
        ASSERT_TRUE(start_daemon(unit->device(), daemon_options()));
        // Two RPS1= lines mean bring-up finished, so the block is attached only once the unit is
        // up.
        ASSERT_TRUE(daemon.wait_for_err("RPS1=", 5000, 2)) << daemon.err();  // initialise, close
        b = attach();
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override {
        // Detached before the daemon is killed and its segment removed. The unit is destroyed
        // last, once the daemon using its device is gone.
        if (b) shmdt(b);
        DaemonProcess::TearDown();
        unit.reset();
    }
    size_t frames_of(uint8_t cmd) {
        size_t n = 0;
        // Each frame the simulated unit has received adds 1 when its code matches.
        for (const auto& f : unit->frames()) n += f.cmd == cmd;
        return n;
    }
    std::unique_ptr<vornsim::Unit> unit;
    VORNSHM* b = nullptr;
};

}  // namespace vorntest

#endif
