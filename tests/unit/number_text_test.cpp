// Numbers from command lines and the environment: taken whole or refused, never cut down.
#include <gtest/gtest.h>

#include "contract/number_text.h"

namespace {

// One text with the outcome it must give; key is compared only when ok is true.
struct KeyCase {
    const char* text;
    bool ok;
    int key;
};

// The expected keys show the text is read as an unsigned 32-bit value, in decimal or with a 0x
// prefix, then stored in the int key as the same bits, so 0xFFFFFFFF and 4294967295 both give -1.
TEST(NumberText, SegmentKeysAreTakenWholeOrRefused) {
    const KeyCase cases[] = {
        {"1330", true, 1330},
        {"0x532", true, 0x532},
        {"0", true, 0},
        {"0x7FFFFFFF", true, 0x7FFFFFFF},
        {"0xFFFFFFFF", true, -1},  // the same 32 bits as the signed key
        {"4294967295", true, -1},
        {"0x100000000", false, 0},
        {"99999999999", false, 0},
        {"99999999999999999999999", false, 0},  // beyond 64 bits as well
        {"12x", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"abc", false, 0},
    };
    for (const KeyCase& c : cases) {
        // 12345 matches no case's key, so any write made while refusing a text would show up.
        int key = 12345;
        EXPECT_EQ(vorn::parse_shm_key(c.text, &key), c.ok) << c.text;
        EXPECT_EQ(key, c.ok ? c.key : 12345) << c.text << ": a refused text leaves the key alone";
    }
}

// The second argument is the largest value accepted: 3 passes and sets v, 4 is refused, and a null
// text is refused too.
TEST(NumberText, UpperBoundIsInclusive) {
    unsigned long long v = 0;
    EXPECT_TRUE(vorn::parse_unsigned("3", 3, &v));
    EXPECT_EQ(v, 3u);
    EXPECT_FALSE(vorn::parse_unsigned("4", 3, &v));
    EXPECT_FALSE(vorn::parse_unsigned(nullptr, 3, &v));
}

struct SecondsCase {
    const char* text;
    bool ok;
    double seconds;
};

// The seconds must be above zero and at most the limit 86400, so 0 and 86400.5 fail while 86400
// passes.
TEST(NumberText, SecondsAboveZeroUpToTheLimit) {
    const SecondsCase cases[] = {
        {"0.3", true, 0.3},    {"5", true, 5},    {".5", true, 0.5},    {"86400", true, 86400},
        {"86400.5", false, 0}, {"0", false, 0},   {"-5", false, 0},     {"+5", false, 0},
        {" 5", false, 0},      {"3s", false, 0},  {".", false, 0},      {"", false, 0},
        {"nan", false, 0},     {"inf", false, 0}, {"1e-400", false, 0},  // too small to be told from 0
    };
    for (const SecondsCase& c : cases) {
        // Like the key sentinel above, 42 must survive every refused text.
        double s = 42;
        EXPECT_EQ(vorn::parse_seconds(c.text, 86400, &s), c.ok) << c.text;
        EXPECT_EQ(s, c.ok ? c.seconds : 42) << c.text;
    }
}

}  // namespace
