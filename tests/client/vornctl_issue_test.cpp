// vornctl issue and issue-batch refuse bad input with a clear message before anything
// reaches the daemon (there is none here: a refused input never gets that far).
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

using vorntest::ChildProcess;

// One refused input: `args` follow the fixed key and pid-file options, the argument "DIR" or a
// "DIR/..." prefix stands for the case's temporary directory, and `says` is a piece of text that
// must appear on stderr. `name` becomes the test's name.
struct BadInput {
    const char* name;
    std::vector<std::string> args;
    const char* batch;  // written to batch.jsonl when not null
    const char* says;
};

class IssueInput : public ::testing::TestWithParam<BadInput> {};

// Each case gets its own directory, and short.bin is written in every case so "DIR/short.bin"
// always names a file of nine bytes. The case passes only when vornctl exits with status 2 and its
// stderr holds both the case's text and "nothing was sent".
TEST_P(IssueInput, IsRefusedWithAClearMessage) {
    const BadInput& c = GetParam();
    const std::string dir = vorntest::make_temp_dir("issue-args");
    { std::ofstream(dir + "/short.bin") << "too short"; }
    if (c.batch) std::ofstream(dir + "/batch.jsonl") << c.batch;
    // The pid file is never created, so no running daemon can be found.
    std::vector<std::string> argv = {vorntest::bin_path("client/vornctl"), "--key",
                                     std::to_string(vorntest::unique_shm_key(17)), "--pid-file", dir + "/none.pid"};
    // The directory is substituted by prefix: "DIR/short.bin" keeps its slash through substr(3)
    // and becomes dir + "/short.bin".
    for (const std::string& a : c.args)
        argv.push_back(a == "DIR" ? dir : (a.rfind("DIR/", 0) == 0 ? dir + a.substr(3) : a));
    ChildProcess p;
    ASSERT_TRUE(p.start(argv));
    EXPECT_EQ(p.wait_exit(10000), 2) << p.err();
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("nothing was sent"), std::string::npos) << p.err();
}

// The test names come from `name`, so each must be unique and usable as an identifier. DataTooLong
// passes 3938 hex digits, which are 1969 bytes.
INSTANTIATE_TEST_SUITE_P(
    Refused, IssueInput,
    ::testing::Values(
        BadInput{"ShortDump", {"issue", "DIR/short.bin"}, nullptr, "2048"},
        BadInput{"LongTag", {"issue", "--tag", "MUCH TOO LONG"}, nullptr, "tag is 13 bytes"},
        BadInput{"TwoDataSources", {"issue", "--record", "x", "--data-hex", "00"}, nullptr, "one of"},
        BadInput{"DumpWithFields", {"issue", "DIR/short.bin", "--tag", "A"}, nullptr, "cannot be given with it"},
        BadInput{"MissingPicture", {"issue", "--picture", "DIR/none.png"}, nullptr, "none.png"},
        BadInput{"WindowWithoutPicture", {"issue", "--window", "0,0,8,8"}, nullptr, "needs a \"picture\""},
        BadInput{"DataTooLong", {"issue", "--data-hex", std::string(2 * 1969, 'a')}, nullptr, "1969 bytes"},
        BadInput{"BatchMissing", {"issue-batch", "DIR/none.jsonl"}, nullptr, "cannot be read"},
        BadInput{"BatchNotJson", {"issue-batch", "DIR/batch.jsonl"}, "{\"tag\": \"A\"}\n{tag\n", "line 2"},
        BadInput{
            "BatchUnknownField", {"issue-batch", "DIR/batch.jsonl"}, "{\"name\": \"A\"}\n", "unknown field \"name\""},
        BadInput{"BatchBadGen", {"issue-batch", "DIR/batch.jsonl"}, "{\"gen\": 70000}\n", "\"gen\""},
        BadInput{"BatchBadGeneration", {"issue-batch", "DIR/batch.jsonl"}, "{\"generation\": -1}\n", "\"generation\""},
        BadInput{"BatchGenTwice", {"issue-batch", "DIR/batch.jsonl"}, "{\"gen\": 1, \"generation\": 1}\n", "not both"},
        BadInput{"GenUnderBothOptions", {"issue", "--gen", "1", "--generation", "2"}, nullptr, "not both"},
        BadInput{"BatchEmpty", {"issue-batch", "DIR/batch.jsonl"}, "\n\n", "holds no holder"}),
    [](const ::testing::TestParamInfo<BadInput>& i) { return std::string(i.param.name); });

// This run has no key or pid-file options: an unknown class after --allow is refused with status 2
// on the arguments alone.
TEST(IssuePolicyArgs, UnknownCardClassIsRefused) {
    ChildProcess p;
    ASSERT_TRUE(p.start({vorntest::bin_path("client/vornctl"), "issue", "--allow", "blank,shiny"}));
    EXPECT_EQ(p.wait_exit(10000), 2);
    EXPECT_NE(p.err().find("--allow wants card classes"), std::string::npos) << p.err();
}

}  // namespace
