// The status line of the idle status query: by default one for every query, with
// --log-status-changes only when the unit's status changed (the first always).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/unit_codes.h"
#include "tests/e2e/daemon_process.h"

namespace {

using namespace vorntest;

constexpr int kQueryMs = 10000;  // a query comes about every 2001 polls of 333 us

class StatusLog : public DaemonWithUnit {
protected:
    // Waits until n more idle queries have reached the unit.
    bool wait_queries(size_t n) {
        const size_t want = frames_of(unitcmd::STATUS) + n;
        return wait_until([&] { return frames_of(unitcmd::STATUS) >= want; }, kQueryMs * static_cast<int>(n));
    }
    int status_lines() const { return count_of(daemon.err(), "RPS1="); }
};

TEST_F(StatusLog, ByDefaultEveryQueryWritesItsLine) {
    ASSERT_TRUE(wait_queries(3));
    EXPECT_GE(status_lines(), 2 + 2) << "bring-up's two, then one per query answered";
}

class StatusChangesOnly : public StatusLog {
protected:
    std::vector<std::string> daemon_options() override { return {"--log-status-changes"}; }
};

TEST_F(StatusChangesOnly, OnlyTheFirstQueryAndChangesWriteALine) {
    ASSERT_TRUE(wait_queries(3));
    EXPECT_EQ(status_lines(), 2 + 1) << "bring-up's two and the first query's\n" << daemon.err();

    unit->set_hopper(0);  // RPS1 changes
    ASSERT_TRUE(wait_queries(3));
    EXPECT_EQ(status_lines(), 2 + 2) << daemon.err();
    EXPECT_NE(daemon.err().find("RPS1=0x00,"), std::string::npos) << daemon.err();

    // A command's lines are always written.
    ASSERT_TRUE(request(b, CMD_PRT_STATUS, 5000));
    EXPECT_EQ(status_lines(), 2 + 2 + 2) << "reader status and printer status";
}

// The option is named in the help, the manual page and the systemd units' start lines.
TEST(StatusLogOption, ShippedAndDocumented) {
    ChildProcess help;
    ASSERT_TRUE(help.start({bin_path("vorndaemon"), "--help"}));
    EXPECT_EQ(help.wait_exit(5000), 0);
    EXPECT_NE(help.out().find("--log-status-changes"), std::string::npos) << help.out();
    const std::string src = VORN_SOURCE_DIR;
    EXPECT_NE(read_file(src + "/deploy/vorndaemon.8").find("\\-\\-log\\-status\\-changes"), std::string::npos);
    for (const char* name : {"vorndaemon.service.in", "vorndaemon@.service.in"}) {
        const std::string unit = read_file(src + "/deploy/" + name);
        const size_t start = unit.find("\nExecStart=");
        ASSERT_NE(start, std::string::npos) << name;
        EXPECT_NE(unit.substr(start, unit.find('\n', start + 1) - start).find(" --log-status-changes"),
                  std::string::npos)
            << name;
    }
}

}  // namespace
