// The client's tables of result codes and command codes against the daemon's lists.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/command_codes.h"
#include "client/result_codes.h"
#include "client/vornclient_c.h"

using namespace vornclient;

namespace {

// Every value the daemon can leave in `ret`.
const uint8_t kDaemonResults[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80, 0x81, 0x82,
                                  0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D,
                                  0x8E, 0x8F, 0x90, 0x91, 0x92, 0x94, 0x95, 0xFF};

}  // namespace

TEST(ResultCodes, EveryDaemonResultHasItsOwnNameAndText) {
    std::set<std::string> names;
    for (uint8_t code : kDaemonResults) {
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
    // 0x93 is the client's own "submitted, not answered yet" mark.
    EXPECT_STREQ(result_info(kRetPending).name, "PENDING");
}

TEST(ResultCodes, SuccessWarningAndCancelAreToldApart) {
    struct Row {
        uint8_t code;
        Severity severity;
    } rows[] = {{0x00, Severity::Ok},        {0x04, Severity::Ok},        {0x05, Severity::Ok},
                {0x92, Severity::Warning},   {0x91, Severity::Warning},   {0x07, Severity::Cancelled},
                {0x95, Severity::Cancelled}, {0x80, Severity::Error},     {0xFF, Severity::Error},
                {0x8F, Severity::Error}};
    for (const Row& r : rows) EXPECT_EQ(result_info(r.code).severity, r.severity) << std::hex << int(r.code);
}

TEST(CommandCodes, EveryDaemonCommandHasANameAndNothingElseDoes) {
    std::set<int> daemon_codes;
    for (int c = 0x10; c <= 0x1F; ++c) daemon_codes.insert(c);
    for (int c = 0x40; c <= 0x4B; ++c) daemon_codes.insert(c);
    for (int c = 0x80; c <= 0x8D; ++c) daemon_codes.insert(c);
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
