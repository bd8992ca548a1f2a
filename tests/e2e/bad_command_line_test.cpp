// Each program refuses a command line it cannot take: exit status 2 and a message that
// names the bad value, before it touches a device, a segment or a unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using vorntest::bin_path;
using vorntest::ChildProcess;

// Compared with wait_exit's result for every refused case; the limit cases below expect 0 instead.
constexpr int kUsageStatus = 2;
// Milliseconds handed to wait_exit, ten seconds for each child.
constexpr int kExitWaitMs = 10000;

// One case: the program as passed to bin_path, the arguments after it, and the text its stderr
// must contain (empty in the limit cases, where stderr is not searched).
struct BadLine {
    const char* program;
    std::vector<std::string> args;
    const char* named;  // the value the message must name
};

// Builds the argv for ChildProcess::start: the resolved program path first, then the case's
// arguments in order. For example, {"vorndaemon", {"--bogus"}} gives {bin_path("vorndaemon"),
// "--bogus"}.
std::vector<std::string> command_line(const BadLine& c) {
    std::vector<std::string> argv = {bin_path(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    return argv;
}

// Covers both option forms (separate value and =value), options before and after the subcommand,
// and values just past a limit, such as 100001 cards against the accepted 100000. A missing value,
// as in status --key, must name the option itself. The quoted '0' and '4' keep the search
// specific, since a bare digit could match almost any message.
TEST(BadCommandLine, ExitsTwoNamingTheValue) {
    const BadLine cases[] = {
        {"vorndaemon", {"--shm-key", "99999999999"}, "99999999999"},
        {"vorndaemon", {"--shm-key", "0x100000000"}, "0x100000000"},
        {"vorndaemon", {"--shm-key", "12x"}, "12x"},
        {"vorndaemon", {"--shm-key", "-5"}, "-5"},
        {"vorndaemon", {"--shm-key=12x"}, "12x"},
        {"vorndaemon", {"--bogus"}, "--bogus"},
        {"sim/vornsim", {"--cards", "12x"}, "12x"},
        {"sim/vornsim", {"--cards", "-5"}, "-5"},
        {"sim/vornsim", {"--cards", "100001"}, "100001"},
        {"sim/vornsim", {"--cards=12x"}, "12x"},
        {"sim/vornsim", {"--bogus"}, "--bogus"},
        {"sim/vornsim", {"--pace", "extra"}, "extra"},
        {"client/vornctl", {"--key", "99999999999", "status"}, "99999999999"},
        {"client/vornctl", {"--key", "12x", "status"}, "12x"},
        {"client/vornctl", {"--timeout", "-5", "status"}, "-5"},
        {"client/vornctl", {"--timeout", "3s", "status"}, "3s"},
        {"client/vornctl", {"--timeout", "0", "status"}, "'0'"},
        {"client/vornctl", {"status", "--timeout=-5"}, "-5"},
        {"client/vornctl", {"status", "--key=12x"}, "12x"},
        {"client/vornctl", {"status", "--bogus"}, "--bogus"},
        {"client/vornctl", {"--bogus", "status"}, "--bogus"},
        {"client/vornctl", {"status", "--key"}, "--key"},
        {"client/vornctl", {"raw", "1", "--param"}, "--param"},
        {"client/vornctl", {"status", "--force"}, "--force"},
        {"client/vornctl", {"void", "--force=yes"}, "--force"},
        {"client/vornctl", {"count", "-1"}, "-1"},
        {"client/vornctl", {"count", "abc"}, "abc"},
        {"client/vornctl", {"count", "4"}, "'4'"},
        {"client/vornctl", {"raw", "0x100"}, "0x100"},
        {"client/vornctl", {"raw", "1", "--param", "0x100000000"}, "0x100000000"},
        {"client/vornctl", {"print", "x.bmp", "--window", "1,2,3,x"}, "1,2,3,x"},
        {"client/vornctl", {"issue", "--gen", "70000"}, "70000"},
    };
    // Each case runs in a fresh child. The ASSERT ends the whole test only if a program cannot be
    // started, while the EXPECTs let the remaining cases still run.
    for (const BadLine& c : cases) {
        ChildProcess p;
        ASSERT_TRUE(p.start(command_line(c))) << c.program;
        EXPECT_EQ(p.wait_exit(kExitWaitMs), kUsageStatus) << c.program << " " << c.named;
        // The value may appear anywhere in the captured stderr, so the wording around it is free.
        EXPECT_NE(p.err().find(c.named), std::string::npos) << c.program << " " << c.named << ": " << p.err();
    }
}

// Values at their limits, in either form of an option, are taken: the line gets as far
// as --help. The highest 32-bit key is a valid one.
TEST(BadCommandLine, ValuesAtTheLimitAreTaken) {
    // Each line ends with --help, so exit status 0 shows that every value before it parsed.
    // 0xFFFFFFFF and 4294967295 are the same key in hex and decimal.
    const BadLine cases[] = {
        {"vorndaemon", {"--shm-key", "0xFFFFFFFF", "--help"}, ""},
        {"vorndaemon", {"--shm-key=4294967295", "--help"}, ""},
        {"sim/vornsim", {"--cards", "100000", "--help"}, ""},
        {"sim/vornsim", {"--cards=0", "--pace", "--help"}, ""},
        {"client/vornctl", {"--key", "0xFFFFFFFF", "--help"}, ""},
        {"client/vornctl", {"status", "--key=0xFFFFFFFF", "--timeout", "86400", "--help"}, ""},
        {"client/vornctl", {"raw", "--param", "0xFFFFFFFF", "1", "--help"}, ""},
    };
    for (const BadLine& c : cases) {
        ChildProcess p;
        ASSERT_TRUE(p.start(command_line(c))) << c.program;
        // Only the exit status is checked; stderr is shown on failure to tell which value was
        // refused.
        EXPECT_EQ(p.wait_exit(kExitWaitMs), 0) << c.program << ": " << p.err();
    }
}

}  // namespace
