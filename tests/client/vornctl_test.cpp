// vornctl as a user runs it, against the fake daemon: exit status per outcome, and a
// card read to a dump file and written back.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/card_dump.h"
#include "tests/client/client_fixture.h"
#include "tests/client/fake_daemon.h"

using namespace vornclient;

namespace {

const uint8_t kTag[8] = {'A', 'P', 'P', 'T', 'A', 'G', '0', '1'};
const uint8_t kGenBytes[2] = {0x07, 0x40};  // generation 7 with the recovery mark, card order

// A unit with one issued card, as far as the block shows it.
void card_unit(VORNSHM& b) {
    b.retsub = 0;
    b.ret = 0;
    switch (b.cmd) {
        case 0x82:
            b.counta = b.countb = 0x0100;
            b.countc = 0x0200;
            b.countd = 0x0300;
            b.cardconf = 0xC0FFEE01;
            std::memcpy(b.apptag, kTag, 8);
            std::memcpy(&b.appgen, kGenBytes, 2);
            std::memset(b.resdata, 0, sizeof b.resdata);
            std::memcpy(b.resdata, kTag, 8);
            std::memcpy(b.resdata + 8, kGenBytes, 2);
            b.reslen = 16;
            for (int i = 0; i < 48; ++i) b.carddata[i] = static_cast<uint8_t>(0x30 + i);
            break;
        case 0x83:
            for (size_t i = 48; i < sizeof b.carddata; ++i) b.carddata[i] = static_cast<uint8_t>(i * 3);
            b.retsub = 15;
            break;
        case 0x80: b.ret = 0x07; break;        // no card came
        case 0x87: b.ret = 0x91; break;        // already void
        case 0x13: b.ret = 0x80; break;        // unit silent
        default: fake::echo(b);
    }
}

struct CtlRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

class VornctlTest : public ClientTest {
protected:
    CtlRun vornctl(const std::vector<std::string>& args) {
        const std::string bin = std::string(VORN_BIN_DIR) + "/client/vornctl";
        std::vector<std::string> full = {bin, "--key", std::to_string(key_), "--lock-file", dir_ + "/lock",
                                         "--pid-file", dir_ + "/pid"};
        full.insert(full.end(), args.begin(), args.end());
        pid_t kid = fork();
        if (kid == 0) {
            int o = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> argv;
            for (std::string& s : full) argv.push_back(&s[0]);
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        CtlRun r;
        int st = 0;
        waitpid(kid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(dir_ + "/out");
        r.err = slurp(dir_ + "/err");
        return r;
    }
    void SetUp() override {
        ClientTest::SetUp();
        if (access((std::string(VORN_BIN_DIR) + "/client/vornctl").c_str(), X_OK) != 0) GTEST_SKIP() << "no vornctl";
    }
};

TEST_F(VornctlTest, ExitStatusTellsTheOutcome) {
    enum Daemon { kNone, kSilent, kServing };
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        Daemon daemon;
        int exit;
    } rows[] = {
        {"done", {"status"}, kServing, 0},
        {"no card within the time limit", {"insert"}, kServing, 8},
        {"voiding a void card fails", {"void", "--force"}, kServing, 1},
        {"unit did not answer", {"raw", "0x13", "--force"}, kServing, 1},
        {"unknown command code", {"raw", "0x77", "--force"}, kServing, 6},
        {"no command block", {"status"}, kNone, 3},
        {"daemon silent", {"--timeout", "0.3", "status"}, kSilent, 4},
        {"unknown option", {"status", "--bogus"}, kServing, 2},
        {"counter index out of range", {"count", "4"}, kServing, 2},
        {"missing argument", {"write"}, kServing, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        vorntest::remove_segment(key_);
        std::unique_ptr<fake::FakeDaemon> d;
        if (row.daemon != kNone) {
            fake::Behaviour b;
            b.run = card_unit;
            b.serve = row.daemon == kServing;
            d = std::make_unique<fake::FakeDaemon>(key_, b);
        }
        CtlRun r = vornctl(row.args);
        EXPECT_EQ(r.status, row.exit) << r.err;
        if (row.exit != 0) {
            EXPECT_NE(r.err.find("vornctl: "), std::string::npos) << "no message on stderr";
        }
    }
}

TEST_F(VornctlTest, CardReadToADumpAndWrittenBack) {
    fake::Behaviour b;
    b.run = card_unit;
    fake::FakeDaemon d(key_, b);
    const std::string dump_path = dir_ + "/card.bin";
    CtlRun rd = vornctl({"read", dump_path});
    ASSERT_EQ(rd.status, 0) << rd.err;
    EXPECT_EQ(fake::commands_run(d.block()), std::vector<uint8_t>({0x82, 0x83}));

    CardDump dump;
    std::string why;
    ASSERT_TRUE(load_dump(dump_path, &dump, &why)) << why;
    EXPECT_EQ(0, std::memcmp(&dump[64], kTag, 8));
    EXPECT_EQ(0, std::memcmp(&dump[72], kGenBytes, 2));
    EXPECT_EQ(dump[80], 0x30);                              // data block 0, from the header read
    EXPECT_EQ(dump[80 + 1000], static_cast<uint8_t>(3000));  // from the page reads
    EXPECT_EQ(vornctl({"read", dump_path}).status, 2) << "an existing dump was replaced";

    dump[100] = 0x5A;
    dump[64] = 'X';
    dump[73] = 0x00;
    ASSERT_TRUE(save_dump(dump_path, dump, true, &why));
    CtlRun wr = vornctl({"write", dump_path});
    ASSERT_EQ(wr.status, 0) << wr.err;
    EXPECT_EQ(fake::commands_run(d.block()), std::vector<uint8_t>({0x82, 0x83, 0x82, 0x83, 0x85}));
    VORNSHM* blk = d.block();
    EXPECT_EQ(blk->param, 0x10u);  // verified, generation word from the dump
    EXPECT_EQ(blk->carddata[20], 0x5A);
    EXPECT_EQ(blk->apptag[0], 'X');
    EXPECT_EQ(0, std::memcmp(&blk->appgen, &dump[72], 2));
    EXPECT_EQ(0, std::memcmp(blk->carddata, &dump[80], VORN_CARDDATA_SIZE));
}

TEST_F(VornctlTest, JsonOutputCarriesTheResultForScripts) {
    fake::Behaviour b;
    b.run = card_unit;
    fake::FakeDaemon d(key_, b);
    CtlRun r = vornctl({"--json", "header"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* part : {"\"command\": \"header\"", "\"result\": 0", "\"name\": \"OK\"", "\"class\": \"issued\"",
                             "\"apptag\": \"4150505441473031\""})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one object, one line";
}
