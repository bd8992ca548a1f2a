// A simulated unit in the test process, its cards kept in a deck, served by the real
// vorndaemon on a segment key of its own: the ground for tests of the library and the
// station against the daemon as shipped.
#ifndef VORN_TESTS_UNIT_WITH_DAEMON_H
#define VORN_TESTS_UNIT_WITH_DAEMON_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/deck.h"
#include "sim/reader.h"
#include "sim/unit.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace vorntest {

class UnitWithDaemon : public ::testing::Test {
protected:
    // A fatal failure when the unit or the daemon does not come up; `name` names the
    // temporary folder, `salt` keeps the key apart from other suites running at once.
    void start_unit_and_daemon(const char* name, int salt) {
        dir = make_temp_dir(name);
        key = unique_shm_key(salt);
        remove_segment(key);
        deck = std::make_unique<vornsim::Deck>(dir + "/deck");
        vornsim::UnitOptions o;
        o.hopper_cards = kHopperCards;
        unit = std::make_unique<vornsim::Unit>(o);
        deck->follow_printer(*unit, reader);
        ASSERT_TRUE(unit->start()) << unit->error();
        ASSERT_TRUE(daemon.start({bin_path("vorndaemon"), "--device", unit->device(), "--shm-key", std::to_string(key),
                                  "--pid-file", pid_file()}));
        ASSERT_TRUE(daemon.wait_for_err("RPS1=", 5000, 2)) << daemon.err();
    }
    void TearDown() override {
        daemon.kill_now();
        if (unit) unit->stop();
        remove_segment(key);
    }
    std::string pid_file() const { return dir + "/vornd.pid"; }
    std::string lock_file() const { return dir + "/client.lock"; }

    static constexpr int kHopperCards = 10;
    std::string dir;
    int key = 0;
    std::unique_ptr<vornsim::Deck> deck;
    vornsim::Reader reader;
    std::unique_ptr<vornsim::Unit> unit;
    ChildProcess daemon;
};

}  // namespace vorntest

#endif
