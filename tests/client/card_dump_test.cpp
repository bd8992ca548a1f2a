// Card dump files: only 2048-byte files pass, the mapping to block fields, and
// vornctl refusing a bad dump before it sends anything.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/card_dump.h"
#include "tests/client/client_fixture.h"
#include "tests/client/fake_daemon.h"
#include "tests/support/child_process.h"

using namespace vornclient;

namespace {

// Writes byte i as i * 13 + 1, truncated to 8 bits, the same pattern numbered_dump builds. A
// 2048-byte file read back must therefore equal numbered_dump(). For example, byte 20 is 261,
// which is stored as 5.
void write_file(const std::string& path, size_t size) {
    std::ofstream f(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) f.put(static_cast<char>(i * 13 + 1));
}

CardDump numbered_dump() {
    CardDump d;
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 13 + 1);
    return d;
}

// VORN_BIN_DIR comes from the build; vornctl is run from there as a separate program.
std::string vornctl_path() { return std::string(VORN_BIN_DIR) + "/client/vornctl"; }

}  // namespace

TEST_F(ClientTest, OnlyDumpsOfExactly2048BytesAreRead) {
    struct Row {
        const char* legend;
        long size;  // -1: a directory, -2: no file
        const char* complaint;
    } rows[] = {
        {"empty", 0, "exactly 2048 bytes, this file has 0"},
        {"one byte short", 2047, "this file has 2047"},
        {"one byte over", 2049, "this file has 2049"},
        {"two cards", 4096, "this file has 4096"},
        {"a directory", -1, "not a regular file"},
        {"missing", -2, "No such file"},
        {"a card", 2048, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // Each row gets its own path from its size, such as "dump-1" for the directory row, so
        // rows never see one another's files.
        const std::string path = dir_ + "/dump" + std::to_string(row.size);
        if (row.size >= 0) write_file(path, static_cast<size_t>(row.size));
        if (row.size == -1) mkdir(path.c_str(), 0700);
        // d starts zeroed, so a passing load is checked against the pattern rather than against
        // leftover bytes.
        CardDump d{};
        std::string why;
        const bool ok = load_dump(path, &d, &why);
        if (!row.complaint) {
            EXPECT_TRUE(ok) << why;
            EXPECT_EQ(d, numbered_dump());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find(row.complaint), std::string::npos) << why;
        }
    }
}

TEST(CardDump, CardBytesMapToTheBlockFields) {
    const CardDump d = numbered_dump();
    const CardData data = dump_carddata(d);
    // Card data begins at dump byte 80, so data byte b - 80 pairs with dump byte b; dump byte 2047
    // is data byte 1967. The app tag occupies dump bytes 64 to 71.
    for (size_t b : {size_t{80}, size_t{81}, size_t{1000}, size_t{2047}}) EXPECT_EQ(data[b - 80], d[b]) << b;
    const AppTag tag = dump_apptag(d);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(tag[i], d[64 + i]);
    // The generation word is stored least significant byte first; the block holds it in
    // host order.
    EXPECT_EQ(dump_appgen(d), d[kAppGenOffset] | d[kAppGenOffset + 1] << 8);
}

TEST(CardDump, ReadsOfTheDaemonMakeTheDump) {
    Outputs header, data;
    header.cardconf = 0x11223344;
    header.counta = 0xFFEE;
    header.countb = 0xFFEF;
    header.countc = 0x0102;
    header.countd = 0x0304;
    header.apptag = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    header.appgen = 0x4005;
    header.reslen = 16;
    for (int i = 0; i < 16; ++i) header.resdata[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < data.carddata.size(); ++i) data.carddata[i] = static_cast<uint8_t>(i);

    // The config word and four counters go to dump bytes 44 to 55, most significant byte first, so
    // 0x11223344 becomes 11 22 33 44.
    const CardDump d = dump_from_reads(header, data);
    const std::vector<uint8_t> counters_and_conf = {0x11, 0x22, 0x33, 0x44, 0xFF, 0xEE,
                                                    0xFF, 0xEF, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 44, d.begin() + 56), counters_and_conf);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 64, d.begin() + 72),
              std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    // The generation word 0x4005 is stored low byte first, as 05 40, matching what dump_appgen
    // reads back.
    EXPECT_EQ(d[72], 0x05);
    EXPECT_EQ(d[73], 0x40);
    // Bytes 74 to 79 take the last six of the 16 reported bytes, resdata[10] to resdata[15], that
    // is 0xAA to 0xAF.
    EXPECT_EQ(d[74], 0xAA);  // header bytes 74-79 from the reported 16 bytes
    EXPECT_EQ(d[79], 0xAF);
    EXPECT_EQ(d[80], 0);
    // Dump byte 2047 holds carddata[1967], stored as 1967 mod 256.
    EXPECT_EQ(d[2047], static_cast<uint8_t>(1967));
    for (size_t i = 0; i < 44; ++i) EXPECT_EQ(d[i], 0) << i;
}

TEST_F(ClientTest, SavingADumpKeepsAnExistingFileUnlessForced) {
    const std::string path = dir_ + "/card.bin";
    write_file(path, 5);
    std::string why;
    // Without force, save_dump refuses to replace the existing file. The stat check confirms it
    // still has its 5 bytes.
    EXPECT_FALSE(save_dump(path, numbered_dump(), false, &why));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(save_dump(path, numbered_dump(), true, &why)) << why;
    CardDump back{};
    ASSERT_TRUE(load_dump(path, &back, &why));
    EXPECT_EQ(back, numbered_dump());
}

TEST_F(ClientTest, VornctlRefusesABadDumpBeforeSendingAnything) {
    ASSERT_TRUE(vorntest::program_built(vornctl_path()));
    fake::FakeDaemon d(key_, {});
    const std::string short_dump = dir_ + "/short.bin";
    write_file(short_dump, 2047);
    for (const char* sub : {"write", "inherit", "recover"}) {
        SCOPED_TRACE(sub);
        // Each subcommand is given a 2047-byte dump, and stderr is sent to a file so the refusal
        // message can be read.
        const std::string cmd = vornctl_path() + " --key " + std::to_string(key_) + " --lock-file " + dir_ +
                                "/l --pid-file " + dir_ + "/p " + sub + " " + short_dump + " 2>" + dir_ + "/err";
        // std::system returns a wait status. WIFEXITED confirms a normal exit before the exit code
        // 2 is read.
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        std::ifstream err(dir_ + "/err");
        std::string msg((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        EXPECT_NE(msg.find("exactly 2048 bytes"), std::string::npos) << msg;
    }
    // Zero runs and an unchanged seqno of 1 show that no command reached the daemon for any of the
    // three subcommands.
    EXPECT_EQ(fake::run_count(d.block()), 0u);
    EXPECT_EQ(d.block()->seqno, 1);
}
