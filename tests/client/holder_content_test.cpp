// The one holder rule: holder fields to card content, as the library and its C call make
// it for every surface. The bytes are written out here, not taken from the rule's
// constants, so a wrong padding byte or a tag in the wrong place shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/holder_content.h"
#include "client/vornclient_issue_c.h"

namespace {

using vornclient::HolderFields;
using vornclient::IssueContent;

struct Row {
    const char* legend;
    HolderFields fields;
    const char* refused;  // what the reason names; nullptr: taken
};

const Row kRows[] = {
    {"nothing given: a zero tag and generation, an all-zero data area", {"", 0, ""}, nullptr},
    {"a full tag and the highest generation", {"HLD00042", 65535, "NAME=ADA"}, nullptr},
    {"a record that fills the data area", {"A", 1, std::string(1968, 'r')}, nullptr},
    {"a tag of 9 bytes", {"HLD000042", 0, ""}, "tag is 9 bytes"},
    {"a generation past 16 bits", {"A", 65536, ""}, "65535"},
    {"a record of 1969 bytes", {"A", 0, std::string(1969, 'r')}, "record is 1969 bytes"},
};

// The content a row should make: tag and record laid over zeros.
IssueContent expected(const HolderFields& f) {
    IssueContent c;
    c.tag.fill(0);
    c.data.fill(0x00);
    std::memcpy(c.tag.data(), f.tag.data(), f.tag.size());
    std::memcpy(c.data.data(), f.record.data(), f.record.size());
    c.gen = static_cast<uint16_t>(f.gen);
    return c;
}

TEST(HolderContent, LibraryAndCCallMakeTheSameContentOrTheSameRefusal) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.legend);
        const HolderFields& f = row.fields;
        IssueContent got;
        got.gen = 0x4242;  // left as it is on a refusal
        std::string why;
        const bool ok = vornclient::holder_content(f, &got, &why);

        vorn_issue_input in;
        vorn_issue_input_init(&in);
        uint8_t data[VORN_CARDDATA_SIZE];
        std::memset(data, 0x5A, sizeof data);
        char c_why[160];
        const int rc = vorn_issue_input_holder(&in, data, reinterpret_cast<const uint8_t*>(f.tag.data()), f.tag.size(),
                                               f.gen, reinterpret_cast<const uint8_t*>(f.record.data()),
                                               f.record.size(), c_why, sizeof c_why);
        if (row.refused) {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find(row.refused), std::string::npos) << why;
            EXPECT_EQ(got.gen, 0x4242) << "nothing changed";
            EXPECT_EQ(rc, VORN_ISSUE_BAD_INPUT);
            EXPECT_EQ(why, c_why);
            EXPECT_EQ(in.carddata, nullptr);
            EXPECT_EQ(data[0], 0x5A) << "the caller's buffer is left alone";
            continue;
        }
        ASSERT_TRUE(ok) << why;
        const IssueContent want = expected(f);
        EXPECT_EQ(got.tag, want.tag);
        EXPECT_EQ(got.gen, want.gen);
        EXPECT_EQ(got.data, want.data);
        ASSERT_EQ(rc, 0) << c_why;
        EXPECT_EQ(in.carddata, data);
        EXPECT_EQ(std::memcmp(data, want.data.data(), sizeof data), 0);
        EXPECT_EQ(std::memcmp(in.apptag, want.tag.data(), sizeof in.apptag), 0);
        EXPECT_EQ(in.appgen, want.gen);
    }
}

// A C caller's missing pointers are refused with a reason, never followed; an empty tag
// or record may come as NULL.
TEST(HolderContent, CCallRefusesMissingPointers) {
    vorn_issue_input in;
    vorn_issue_input_init(&in);
    uint8_t data[VORN_CARDDATA_SIZE];
    const uint8_t rec[] = {'R'};
    char why[160];
    EXPECT_EQ(vorn_issue_input_holder(nullptr, data, nullptr, 0, 0, rec, 1, why, sizeof why), VORN_ISSUE_BAD_INPUT);
    EXPECT_EQ(vorn_issue_input_holder(&in, nullptr, nullptr, 0, 0, rec, 1, why, sizeof why), VORN_ISSUE_BAD_INPUT);
    EXPECT_EQ(vorn_issue_input_holder(&in, data, nullptr, 3, 0, rec, 1, why, sizeof why), VORN_ISSUE_BAD_INPUT);
    EXPECT_EQ(vorn_issue_input_holder(&in, data, nullptr, 0, 0, nullptr, 4, why, sizeof why), VORN_ISSUE_BAD_INPUT);
    EXPECT_NE(std::string(why).find("record"), std::string::npos) << why;
    EXPECT_EQ(in.carddata, nullptr);
    ASSERT_EQ(vorn_issue_input_holder(&in, data, nullptr, 0, 9, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(in.appgen, 9);
    EXPECT_EQ(data[0], 0x00);
}

// A job the station keeps as a dump: tag at card byte 64, the generation least
// significant byte first at 72, the record from 80, every other byte 0.
TEST(HolderContent, AsADumpInCardOrder) {
    IssueContent c;
    std::string why;
    ASSERT_TRUE(vornclient::holder_content({"HLD00042", 0x0103, "NAME=ADA"}, &c, &why)) << why;
    const vornclient::CardDump d = vornclient::content_dump(c);
    vornclient::CardDump want{};
    std::memcpy(&want[64], "HLD00042", 8);
    want[72] = 0x03;
    want[73] = 0x01;
    std::memcpy(&want[80], "NAME=ADA", 8);
    EXPECT_EQ(d, want);
}

}  // namespace
