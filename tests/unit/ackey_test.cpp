// Tag key derivation: MD5 against the RFC 1321 suite, the digit and permutation
// helpers, and keys against values computed apart (scripts/gen_ackey_vectors.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rfid/ackey.h"
#include "rfid/ackey_md5.h"

namespace {

// Lower-case hex, high nibble first, so a digest compares directly with the suite's strings; byte
// 0x9F gives p>>4 = 9 and p&15 = 15, written as "9f".
std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(AckeyMd5, Rfc1321Suite) {
    const struct {
        const char* message;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : suite) {
        unsigned char d[16];
        // strlen leaves out the terminator, so the empty message hashes zero bytes and must still
        // give its listed digest.
        ackey_md5(reinterpret_cast<const unsigned char*>(c.message), std::strlen(c.message), d);
        EXPECT_EQ(hex(d, 16), c.digest) << '"' << c.message << '"';
    }
}

// Checks every hex digit range and its ASCII neighbour on each side ('/' and ':' around the
// digits, '@' and 'G' around A-F, '`' and 'g' around a-f), plus NUL and space; the neighbours must
// all give -1.
TEST(Hex2Int, DigitsOfBothCasesAndTheirNeighbours) {
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},  {'/', -1},
        {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'\0', -1}, {' ', -1},
    };
    for (const auto& c : cases) EXPECT_EQ(hex2int(c.c), c.value) << "'" << c.c << "'";
}

// Output byte i takes the digest byte picked by the i-th permutation digit, so the identity
// permutation "0123456789ABCDEF" must copy the digest unchanged.
TEST(ProjectHash, RearrangesDigestBytesByDigit) {
    unsigned char digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(0xA0 + i);
    unsigned char out[16];
    ASSERT_EQ(project_hash("0123456789ABCDEF", digest, out), 0);
    EXPECT_EQ(0, std::memcmp(out, digest, 16));
    // Digit 'f' puts digest[15] (0xAF) first and '0' puts digest[0] (0xA0) second, and so on;
    // lower-case digits pick the same bytes as upper-case ones.
    ASSERT_EQ(project_hash("f0e1d2c3b4a59687", digest, out), 0);
    const unsigned char want[16] = {0xAF, 0xA0, 0xAE, 0xA1, 0xAD, 0xA2, 0xAC, 0xA3,
                                    0xAB, 0xA4, 0xAA, 0xA5, 0xA9, 0xA6, 0xA8, 0xA7};
    EXPECT_EQ(0, std::memcmp(out, want, 16));
}

TEST(ProjectHash, StopsAtTheFirstNonDigitWithEarlierBytesWritten) {
    unsigned char digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i);
    unsigned char out[16];
    // Filled with 0xEE so that a last byte left untouched shows the function stopped rather than
    // wrote.
    std::memset(out, 0xEE, sizeof out);
    // 'G' is the 16th character, so the first 15 bytes are copied in order before the result 1
    // comes back.
    EXPECT_EQ(project_hash("0123456789ABCDEG", digest, out), 1);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(out[i], i);
    EXPECT_EQ(out[15], 0xEE);
}

TEST(AckeyCreateIcKey, MatchesIndependentlyComputedKeys) {
    const struct {
        uint32_t serial;
        const char* permutation;
        uint32_t key;
    } vectors[] = {
#include "tests/unit/ackey_vectors.inc"
    };
    // Each row of the included table is serial, permutation, key; every row uses ACKEY_PROJECT as
    // the project code.
    for (const auto& v : vectors) {
        uint32_t key = 0;
        ASSERT_EQ(ACKEY_CreateIcKey(v.serial, ACKEY_PROJECT, v.permutation, &key), 0);
        EXPECT_EQ(key, v.key) << std::hex << v.serial << " " << v.permutation;
    }
}

TEST(AckeyCreateIcKey, ArgumentsThatDoNotChangeTheKey) {
    const uint32_t serial = 0x12345678;
    uint32_t ref = 0;
    // Reference key; each case below changes one argument and must get exactly this key.
    ASSERT_EQ(ACKEY_CreateIcKey(serial, "01016", "5B0E93C7A1F4286D", &ref), 0);
    const struct {
        const char* legend;
        const char* project;
        const char* permutation;
    } cases[] = {
        {"another project code", "99999", "5B0E93C7A1F4286D"},
        {"empty project code", "", "5B0E93C7A1F4286D"},
        {"lower case", "01016", "5b0e93c7a1f4286d"},
        {"characters after the 16th", "01016", "5B0E93C7A1F4286DXYZ"},
    };
    // By these expectations the project code, the case of the permutation letters and anything
    // after its 16 digits play no part in the key.
    for (const auto& c : cases) {
        uint32_t key = 0;
        ASSERT_EQ(ACKEY_CreateIcKey(serial, c.project, c.permutation, &key), 0) << c.legend;
        EXPECT_EQ(key, ref) << c.legend;
    }
}

TEST(AckeyCreateIcKey, BadPermutationFailsAndLeavesTheResult) {
    // Only 15 digits, a non-hex last digit, an empty string, and a space in the middle.
    const char* bad[] = {"5B0E93C7A1F4286", "5B0E93C7A1F4286G", "", "5B0E 3C7A1F4286D"};
    for (const char* p : bad) {
        // The sentinel must survive, showing that a failed call writes nothing to the result.
        uint32_t key = 0xCAFEF00D;
        EXPECT_EQ(ACKEY_CreateIcKey(0x12345678, ACKEY_PROJECT, p, &key), 1) << '"' << p << '"';
        EXPECT_EQ(key, 0xCAFEF00Du) << '"' << p << '"';
    }
}

}  // namespace
