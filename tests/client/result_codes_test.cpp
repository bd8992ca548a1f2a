// The client's tables of result codes and command codes against the daemon's lists.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/command_codes.h"
#include "client/result_codes.h"
#include "client/vornclient_c.h"

using namespace vornclient;

namespace {

// Every value the daemon can leave in `ret`: the result list without the client's
// own pending mark.
std::vector<uint8_t> daemon_results() {
    std::vector<uint8_t> codes;
#define VORN_TEST_RESULT(constant, code, name, text, severity) \
    if (constant != RET_PENDING) codes.push_back(constant);
    VORN_RESULT_LIST(VORN_TEST_RESULT)
#undef VORN_TEST_RESULT
    return codes;
}

}  // namespace

TEST(ResultCodes, EveryDaemonResultHasItsOwnNameAndText) {
    std::set<std::string> names;
    for (uint8_t code : daemon_results()) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(result_known(code));
        const ResultInfo& r = result_info(code);
        EXPECT_EQ(r.code, code);
        EXPECT_STRNE(r.name, "");
        EXPECT_STRNE(r.text, "");
        EXPECT_TRUE(names.insert(r.name).second) << "name used twice: " << r.name;
        EXPECT_STREQ(vorn_result_name(code), r.name);
    }
}

TEST(ResultCodes, CodesNoCommandSetsReadAsUnknownOrPending) {
    EXPECT_FALSE(result_known(0x08));
    EXPECT_FALSE(result_known(0x7F));
    EXPECT_STREQ(result_info(0x42).name, "UNKNOWN");
    EXPECT_EQ(result_info(0x42).severity, Severity::Error);
    // The client's own "submitted, not answered yet" mark.
    EXPECT_STREQ(result_info(RET_PENDING).name, "PENDING");
}

TEST(ResultCodes, SuccessWarningAndCancelAreToldApart) {
    struct Row {
        uint8_t code;
        Severity severity;
    } rows[] = {{RET_OK, Severity::Ok},
                {RET_BLANK, Severity::Ok},
                {RET_INTERIM, Severity::Ok},
                {RET_UNFINISHED, Severity::Warning},
                {RET_VOID, Severity::Warning},
                {RET_STOPPED, Severity::Cancelled},
                {RET_CANCELLED, Severity::Cancelled},
                {RET_NOANSWER, Severity::Error},
                {RET_UNKNOWN, Severity::Error},
                {RET_VERIFY, Severity::Error}};
    for (const Row& r : rows) EXPECT_EQ(result_info(r.code).severity, r.severity) << std::hex << int(r.code);
}

TEST(CommandCodes, EveryDaemonCommandHasANameAndNothingElseDoes) {
    std::set<int> daemon_codes;
#define VORN_TEST_COMMAND(constant, code, handler, text, timeout, cancellable, progress) daemon_codes.insert(constant);
    VORN_COMMAND_LIST(VORN_TEST_COMMAND)
#undef VORN_TEST_COMMAND
    std::set<std::string> names;
    for (int c = 0; c <= 0xFF; ++c) {
        const CommandInfo* info = command_info(static_cast<uint8_t>(c));
        if (!daemon_codes.count(c)) {
            EXPECT_EQ(info, nullptr) << std::hex << c;
            EXPECT_EQ(vorn_command_name(c), nullptr);
            continue;
        }
        ASSERT_NE(info, nullptr) << std::hex << c;
        EXPECT_TRUE(names.insert(info->name).second) << info->name;
        EXPECT_GT(info->timeout_ms, 0u);
    }
}

// The C API answers from the library's own table, its numbers line up with the
// library's errors, and every error reads differently; a number outside the table is
// named UNKNOWN rather than taken for a neighbour.
TEST(ClientErrors, CApiNamesEveryErrorFromTheLibrarysTable) {
    std::set<std::string> names, texts;
    for (int e = VORN_E_NONE; e <= VORN_E_PARTIAL_READ; ++e) {
        SCOPED_TRACE(e);
        const ClientErrorInfo& info = client_error_info(static_cast<ClientError>(e));
        EXPECT_EQ(static_cast<int>(info.error), e);
        EXPECT_STREQ(vorn_error_name(e), info.name);
        EXPECT_STREQ(vorn_error_text(e), info.text);
        EXPECT_STRNE(info.text, "");
        EXPECT_TRUE(names.insert(info.name).second) << "name used twice: " << info.name;
        EXPECT_TRUE(texts.insert(info.text).second) << "text used twice: " << info.text;
    }
    for (int e : {-1, VORN_E_PARTIAL_READ + 1, 99}) {
        EXPECT_STREQ(vorn_error_name(e), "UNKNOWN") << e;
        EXPECT_EQ(texts.count(vorn_error_text(e)), 0u) << e;
    }
}
