// vornctl as a user runs it, against the fake daemon: exit status per outcome, a card
// read to a dump file and written back, and the failures that must never read as done.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/card_dump.h"
#include "tests/client/client_fixture.h"
#include "tests/client/fake_daemon.h"
#include "tests/support/child_process.h"

using namespace vornclient;

namespace {

// The fake card's tag. It lands in the block's apptag, at the start of resdata and at dump offset
// 64, and the JSON test expects its hex form.
const uint8_t kTag[8] = {'A', 'P', 'P', 'T', 'A', 'G', '0', '1'};
const uint8_t kGenBytes[2] = {0x07, 0x40};  // generation 7 with the recovery mark, card order

// A unit with one issued card, as far as the block shows it.
void card_unit(VORNSHM& b) {
    // Every command starts from `ret` 0 and `retsub` 0, so it reads as OK unless a case below
    // changes that. Commands not listed are handed to fake::echo.
    b.retsub = 0;
    b.ret = 0;
    switch (b.cmd) {
    case ATOM_READHEADER:
        // Counters A and B are equal here; write_cut_short later moves B to 0x0101 to show a write
        // that did not finish.
        b.counta = b.countb = 0x0100;
        b.countc = 0x0200;
        b.countd = 0x0300;
        b.cardconf = 0xC0FFEE01;
        std::memcpy(b.apptag, kTag, 8);
        // appgen is the two kGenBytes taken low byte first, so the block field and resdata bytes 8
        // and 9 carry the same pair.
        b.appgen = static_cast<uint16_t>(kGenBytes[0] | kGenBytes[1] << 8);
        std::memset(b.resdata, 0, sizeof b.resdata);
        std::memcpy(b.resdata, kTag, 8);
        std::memcpy(b.resdata + 8, kGenBytes, 2);
        b.reslen = 16;
        // The header read fills only the first 48 data bytes, counting up from 0x30; the dump test
        // expects 0x30 at dump[80], which is data byte 0.
        for (int i = 0; i < 48; ++i) b.carddata[i] = static_cast<uint8_t>(0x30 + i);
        break;
    case ATOM_READALL:
        // The page reads fill the rest with i * 3 cut to eight bits. For example, byte 1000 holds
        // 3000 mod 256 = 184. A `retsub` of 15 reports page 15 as the last page read, the whole
        // card.
        for (size_t i = 48; i < sizeof b.carddata; ++i) b.carddata[i] = static_cast<uint8_t>(i * 3);
        b.retsub = 15;
        break;
    // These three give the outcomes the exit-status and JSON tables expect: STOPPED exits 8, while
    // CARD_VOID and NO_ANSWER exit 1.
    case ATOM_WAITINSERTANDHOLD: b.ret = RET_STOPPED; break;  // no card came
    case ATOM_VOIDCARD: b.ret = RET_VOID; break;              // already void
    case CMD_PRT_CANCEL: b.ret = RET_NOANSWER; break;         // unit silent
    default: fake::echo(b);
    }
}

// Both on_terminal loop figures, in milliseconds: the whole run may take 20 s, and each pass waits
// at most 20 ms for output.
constexpr int kTerminalLimitMs = 20000;
constexpr int kExitLimitMs = 120000;  // a hung vornctl fails the test instead of holding it
constexpr int kTerminalPollMs = 20;

// The outcome of one run. `status` stays -1 unless an exit status was collected.
struct CtlRun {
    int status = -1;
    std::string out, err;
};

}  // namespace

class VornctlTest : public ClientTest {
protected:
    CtlRun vornctl(const std::vector<std::string>& args) { return finish(start(args)); }

    // Every run goes to the fixture's segment key, with lock and pid files in the fixture's
    // directory, ahead of the test's own arguments. The watch and terminal tests write to exactly
    // these files.
    std::vector<std::string> command_line(const std::vector<std::string>& args) const {
        std::vector<std::string> full = {std::string(VORN_BIN_DIR) + "/client/vornctl",
                                         "--key",
                                         std::to_string(key_),
                                         "--lock-file",
                                         dir_ + "/lock",
                                         "--pid-file",
                                         dir_ + "/pid"};
        full.insert(full.end(), args.begin(), args.end());
        return full;
    }

    // Starts vornctl without waiting for it; finish() collects it.
    std::unique_ptr<vorntest::ChildProcess> start(const std::vector<std::string>& args) {
        auto p = std::make_unique<vorntest::ChildProcess>();
        EXPECT_TRUE(p->start(command_line(args)));
        return p;
    }

    // This is called only in a forked child. The strings are borrowed as char* through &s[0], so
    // `full` must outlive the call. execv returns only on failure, and _exit(127) then keeps the
    // child out of the test's code.
    [[noreturn]] static void exec(std::vector<std::string>& full) {
        std::vector<char*> argv;
        for (std::string& s : full) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }

    // vornctl as a person runs it, on a terminal: everything it shows, and its exit
    // status. Once the screen shows `prompt`, `answer` is typed.
    CtlRun on_terminal(const std::vector<std::string>& args, const std::string& prompt = "",
                       const std::string& answer = "") {
        CtlRun r;
        // If the pseudo-terminal cannot be set up, the run returns status -1 and no output, and no
        // process is started.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
        const std::string slave = ptsname(master);
        std::vector<std::string> full = command_line(args);
        const pid_t kid = fork();
        // In the child, setsid starts a new session, so opening the slave without O_NOCTTY makes
        // it the controlling terminal. With all three standard streams on it, vornctl sees a
        // terminal, prompts and shows its waits.
        if (kid == 0) {
            setsid();
            const int fd = open(slave.c_str(), O_RDWR);
            for (int n : {0, 1, 2}) dup2(fd, n);
            exec(full);
        }
        // With no prompt given, nothing is ever typed.
        bool answered = prompt.empty();
        int st = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminalLimitMs);
        // Each pass waits up to kTerminalPollMs for output and appends it, types the answer once
        // the prompt has appeared, and reaps the child without blocking. The loop ends at exit or
        // after kTerminalLimitMs.
        while (std::chrono::steady_clock::now() < limit) {
            pollfd p{master, POLLIN, 0};
            char buf[512];
            ssize_t n = 0;
            // When poll times out, n stays 0, so the else branch sleeps only after a failed read.
            if (poll(&p, 1, kTerminalPollMs) > 0 && (n = read(master, buf, sizeof buf)) > 0)
                r.out.append(buf, static_cast<size_t>(n));
            else if (n < 0)  // the terminal was closed: vornctl is ending
                std::this_thread::sleep_for(std::chrono::milliseconds(kTerminalPollMs));
            if (!answered && r.out.find(prompt) != std::string::npos) {
                // `answered` is set only if every byte went out; otherwise the next pass writes
                // the answer again.
                answered = write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
            }
            if (waitpid(kid, &st, WNOHANG) == kid) {
                // A child ended by a signal keeps status -1.
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
        }
        // A run that has not exited by the limit is killed and reaped, so the test does not leave
        // it behind.
        if (r.status == -1) {
            kill(kid, SIGKILL);
            waitpid(kid, nullptr, 0);
        }
        close(master);
        return r;
    }

    // The status is whatever ChildProcess::wait_exit returns within kExitLimitMs, and stdout and
    // stderr are taken in full afterwards.
    CtlRun finish(std::unique_ptr<vorntest::ChildProcess> p) {
        CtlRun r;
        r.status = p->wait_exit(kExitLimitMs);
        r.out = p->out();
        r.err = p->err();
        return r;
    }
    // Every test here runs the vornctl binary, so a missing build fails at setup rather than in
    // each row.
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_TRUE(vorntest::program_built(vorntest::bin_path("client/vornctl")));
    }
};

// Exit statuses the rows pin: 0 done, 8 no card in time, 1 unit or card refused, 6 unknown command
// code, 3 no command block, 4 daemon silent, and 2 bad usage. kNone makes no segment, and kSilent
// makes a block that nobody serves.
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
        // Each row starts from a removed segment, so a block left by the previous row's daemon
        // cannot answer for this one.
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
        // Every failing run, usage errors included, must explain itself on stderr with the
        // "vornctl: " prefix.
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
    // A read is a header read followed by the page reads. The dump puts the tag at 64, the
    // generation bytes at 72 and card data from 80, so dump[80 + 1000] is data byte 1000.
    CtlRun rd = vornctl({"read", dump_path});
    ASSERT_EQ(rd.status, 0) << rd.err;
    EXPECT_EQ(fake::commands_run(d.block()), std::vector<uint8_t>({ATOM_READHEADER, ATOM_READALL}));

    CardDump dump;
    std::string why;
    ASSERT_TRUE(load_dump(dump_path, &dump, &why)) << why;
    EXPECT_EQ(0, std::memcmp(&dump[64], kTag, 8));
    EXPECT_EQ(0, std::memcmp(&dump[72], kGenBytes, 2));
    EXPECT_EQ(dump[80], 0x30);                               // data block 0, from the header read
    EXPECT_EQ(dump[80 + 1000], static_cast<uint8_t>(3000));  // from the page reads
    // Reading to a path that already holds a dump exits 2 instead of replacing the file.
    EXPECT_EQ(vornctl({"read", dump_path}).status, 2) << "an existing dump was replaced";

    // dump[100] is data byte 20, dump[64] the tag's first byte and dump[73] the generation's
    // second byte; the block is checked for each after the write.
    dump[100] = 0x5A;
    dump[64] = 'X';
    dump[73] = 0x00;
    ASSERT_TRUE(save_dump(dump_path, dump, true, &why));
    CtlRun wr = vornctl({"write", dump_path});
    ASSERT_EQ(wr.status, 0) << wr.err;
    // commands_run accumulates over the daemon's life, so the read's two commands come first. The
    // write reads the header and pages itself before it writes.
    EXPECT_EQ(fake::commands_run(d.block()),
              std::vector<uint8_t>({ATOM_READHEADER, ATOM_READALL, ATOM_READHEADER, ATOM_READALL, ATOM_WRITEALL}));
    VORNSHM* blk = d.block();
    EXPECT_EQ(blk->param, 0x10u);  // verified, generation word from the dump
    EXPECT_EQ(blk->carddata[20], 0x5A);
    EXPECT_EQ(blk->apptag[0], 'X');
    // The generation word the daemon receives is the dump's two bytes at 72, taken low byte first.
    EXPECT_EQ(blk->appgen, dump[72] | dump[73] << 8);
    EXPECT_EQ(0, std::memcmp(blk->carddata, &dump[80], VORN_CARDDATA_SIZE));
}

TEST_F(VornctlTest, JsonOutputCarriesTheResultForScripts) {
    fake::Behaviour b;
    b.run = card_unit;
    fake::FakeDaemon d(key_, b);
    CtlRun r = vornctl({"--json", "header"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The header reply as JSON: result 0 named OK, the card classed as issued, and kTag as hex.
    for (const char* part : {"\"command\": \"header\"", "\"result\": 0", "\"name\": \"OK\"", "\"class\": \"issued\"",
                             "\"apptag\": \"4150505441473031\""})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    // A script reads the output as exactly one line ending in a newline.
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one object, one line";
}

namespace {

// The card unit, but the unit goes silent during the page reads and the writes: the
// bring-up that follows clears the alive bit and leaves `ret` 0.
void unit_lost_mid_card(VORNSHM& b) {
    card_unit(b);
    // Clearing statflag drops the alive bit while `ret` stays 0, which is what a unit lost
    // mid-command leaves behind.
    if (b.cmd == ATOM_READALL || b.cmd == ATOM_WRITEALL) {
        b.statflag = 0;
        b.ret = 0;
    }
}

// The card unit, with page reads that stop after page 9 and still say OK.
void page_reads_stop_short(VORNSHM& b) {
    card_unit(b);
    // OK, but the last page read is 9, not 15; vornctl reports "last page read 9 of 15".
    if (b.cmd == ATOM_READALL) b.retsub = 9;
}

// The card unit, with a write cut short: after it the header shows counter A behind B.
void write_cut_short(VORNSHM& b) {
    // `written` stays set once a write has run, so only header reads after the write show B at
    // 0x0101, ahead of A.
    static bool written = false;
    card_unit(b);
    if (b.cmd == ATOM_WRITEALL) {
        written = true;
        b.ret = RET_CANCELLED;
        b.counta = b.countb = 0x0100;  // the block's stale counters read as a finished write
    }
    if (b.cmd == ATOM_READHEADER && written) b.countb = 0x0101;
}

// The card unit with no card inside: status replies with the inserted bit clear.
void empty_unit(VORNSHM& b) {
    // Only the alive bit is set, so status shows no card inserted.
    card_unit(b);
    b.statflag = VORN_STAT_ALIVE;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Every row must exit 1 with its message, create no dump file and never print "name: OK". The dump
// path is unlinked before each row, so a file left by an earlier row cannot make a check pass.
TEST_F(VornctlTest, FailuresNeverReadAsSuccessAndLeaveNoDump) {
    const std::string dump = dir_ + "/card.bin";
    struct Row {
        const char* legend;
        void (*run)(VORNSHM&);
        std::vector<std::string> args;
        int exit;
        const char* said;
    } rows[] = {
        {"unit lost during the page reads", unit_lost_mid_card, {"read", dump}, 1, "stopped answering"},
        {"page reads that stopped at page 9", page_reads_stop_short, {"read", dump}, 1, "last page read 9 of 15"},
        {"unit lost during the write", unit_lost_mid_card, {"write", dir_ + "/good.bin"}, 1, "stopped answering"},
    };
    // good.bin is an all-zero dump for the write row, and it is saved before any row runs.
    CardDump good{};
    std::string why;
    ASSERT_TRUE(save_dump(dir_ + "/good.bin", good, true, &why)) << why;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        vorntest::remove_segment(key_);
        unlink(dump.c_str());
        fake::Behaviour b;
        b.run = row.run;
        fake::FakeDaemon d(key_, b);
        CtlRun r = vornctl(row.args);
        EXPECT_EQ(r.status, row.exit) << r.err;
        EXPECT_TRUE(has(r.err, row.said)) << r.err;
        EXPECT_NE(access(dump.c_str(), F_OK), 0) << "a dump was written";
        EXPECT_FALSE(has(r.out, "name: OK")) << r.out;
    }
}

// The write comes back cancelled, and the header read that follows shows B (0x0101) ahead of A
// (0x0100). vornctl exits 5, shows the card as it now is with unfinished_write and the counter,
// and names the recover command for the dump.
TEST_F(VornctlTest, WriteCutShortReportsTheCardAsItIsAndTheRepair) {
    fake::Behaviour b;
    b.run = write_cut_short;
    fake::FakeDaemon d(key_, b);
    const std::string dump = dir_ + "/card.bin";
    CardDump content{};
    std::string why;
    ASSERT_TRUE(save_dump(dump, content, true, &why)) << why;
    CtlRun r = vornctl({"write", dump});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(fake::commands_run(d.block()),
              std::vector<uint8_t>({ATOM_READHEADER, ATOM_READALL, ATOM_WRITEALL, ATOM_READHEADER}));
    EXPECT_TRUE(has(r.out, "unfinished_write: yes")) << r.out;
    EXPECT_TRUE(has(r.out, "countb: 0x0101")) << r.out;
    EXPECT_TRUE(has(r.err, "vornctl recover " + dump)) << r.err;
}

// With no terminal, each irreversible command is refused with status 2: stderr names its effect
// and --force, and nothing is sent. With --force, exactly one command runs.
TEST_F(VornctlTest, CommandsThatCannotBeTakenBackAskFirst) {
    struct Row {
        std::vector<std::string> args;
        const char* says;
    } rows[] = {
        {{"count", "3"}, "counter D"},
        {{"void"}, "void"},
        {{"raw", "0x11"}, "0x11"},
    };
    fake::Behaviour b;
    b.run = card_unit;
    fake::FakeDaemon d(key_, b);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        CtlRun r = vornctl(row.args);  // no terminal here, so no one to ask
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, row.says)) << r.err;
        EXPECT_TRUE(has(r.err, "--force")) << r.err;
        EXPECT_EQ(fake::run_count(d.block()), 0u) << "something was sent";
        std::vector<std::string> forced = row.args;
        forced.push_back("--force");
        EXPECT_NE(vornctl(forced).status, 2);
        EXPECT_EQ(fake::run_count(d.block()), 1u);
        // Zeroing the four bytes at kRunCountOffset in the block resets the daemon's run count, so
        // the next row's checks of 0 and 1 hold again.
        std::memset(reinterpret_cast<uint8_t*>(d.block()) + fake::kRunCountOffset, 0, 4);  // count afresh
    }
}

// Every bad dump path is refused with status 2 before any command reaches the daemon, and the
// message must not mention a ".tmp." name.
TEST_F(VornctlTest, DumpPathIsCheckedBeforeTheCardIsRead) {
    fake::Behaviour b;
    b.run = card_unit;
    fake::FakeDaemon d(key_, b);
    struct Row {
        const char* legend;
        std::string path;
        const char* said;
    } rows[] = {
        {"a device", "/dev/null", "not a regular file"},
        {"a directory", dir_, "not a regular file"},
        {"a folder that does not exist", dir_ + "/none/card.bin", "no directory"},
        {"a link", dir_ + "/link.bin", "not a regular file"},
    };
    // The link points at /dev/null, so it must be refused as not a regular file rather than
    // followed.
    ASSERT_EQ(symlink("/dev/null", (dir_ + "/link.bin").c_str()), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        CtlRun r = vornctl({"read", row.path, "--force"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, row.said)) << r.err;
        EXPECT_FALSE(has(r.err, ".tmp.")) << r.err;
    }
    EXPECT_EQ(fake::run_count(d.block()), 0u) << "the card was read";
    // /dev/null must still be a character device after the runs.
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(VornctlTest, PrintWithNoCardSendsNoPicture) {
    fake::Behaviour b;
    b.run = empty_unit;
    fake::FakeDaemon d(key_, b);
    const std::string pbm = dir_ + "/blank.pbm";
    {
        std::ofstream f(pbm, std::ios::binary);
        // A P4 image 400 pixels wide packs each row into 50 bytes, so 556 rows take 50 * 556
        // bytes.
        f << "P4\n400 556\n" << std::string(50 * 556, '\0');
    }
    CtlRun r = vornctl({"print", pbm});
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_TRUE(has(r.err, "no card in the unit")) << r.err;
    // Only the printer status query runs; with no inserted bit vornctl stops there with status 8,
    // and the picture is never sent.
    EXPECT_EQ(fake::commands_run(d.block()), std::vector<uint8_t>({CMD_PRT_STATUS}));
}

// Every outcome, usage errors included, gives one line starting with {"command": and carrying all
// seven fields. "exit" matches the process status, and "ok" is true only for status 0.
TEST_F(VornctlTest, EveryOutcomeIsOneJsonObjectWithTheSameFields) {
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        const char* env_key;  // VORN_SHM_KEY, or nullptr
        int exit;
        const char* name;
    } rows[] = {
        {"done", {"status"}, nullptr, 0, "\"name\": \"OK\""},
        {"unknown command", {"bogus"}, nullptr, 2, "\"name\": \"USAGE\""},
        {"no command", {}, nullptr, 2, "\"name\": \"USAGE\""},
        {"unknown option", {"status", "--bogus"}, nullptr, 2, "\"name\": \"USAGE\""},
        {"key in the environment is no number", {"status"}, "garbage", 2, "\"name\": \"USAGE\""},
        {"dump path is a device", {"read", "/dev/null", "--force"}, nullptr, 2, "\"name\": \"USAGE\""},
        {"no card came", {"insert"}, nullptr, 8, "\"name\": \"STOPPED\""},
        {"card already void", {"void", "--force"}, nullptr, 1, "\"name\": \"CARD_VOID\""},
        {"unit silent", {"raw", "0x13", "--force"}, nullptr, 1, "\"name\": \"NO_ANSWER\""},
    };
    fake::Behaviour b;
    b.run = card_unit;
    fake::FakeDaemon d(key_, b);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // The environment key is set for this row's run only and removed right after it, so later
        // rows go by --key alone.
        if (row.env_key) setenv("VORN_SHM_KEY", row.env_key, 1);
        CtlRun r = vornctl(args);
        unsetenv("VORN_SHM_KEY");
        EXPECT_EQ(r.status, row.exit) << r.err;
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.out.rfind("{\"command\": ", 0), 0u) << r.out;
        for (const char* field :
             {"\"ok\": ", "\"exit\": ", "\"result\": ", "\"name\": ", "\"text\": ", "\"error\": ", "\"message\": "})
            EXPECT_TRUE(has(r.out, field)) << field << " in " << r.out;
        EXPECT_TRUE(has(r.out, "\"exit\": " + std::to_string(row.exit))) << r.out;
        EXPECT_TRUE(has(r.out, row.name)) << r.out;
        EXPECT_TRUE(has(r.out, row.exit == 0 ? "\"ok\": true" : "\"ok\": false")) << r.out;
    }
}

TEST_F(VornctlTest, WatchRefusesABusyIntervalAndADeadDaemon) {
    fake::Behaviour b;
    b.run = card_unit;
    fake::FakeDaemon d(key_, b);
    // An interval of 5 is refused with status 2, and a single look with --once succeeds.
    EXPECT_EQ(vornctl({"watch", "--interval", "5"}).status, 2);
    EXPECT_EQ(vornctl({"watch", "--once"}).status, 0);
    // The daemon's pid file names a process that has ended.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    FILE* f = std::fopen((dir_ + "/pid").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%d\n", gone);
    std::fclose(f);
    CtlRun r = vornctl({"watch", "--once"});
    // A pid file naming an ended process gives status 3 and "daemon not running".
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has(r.err, "daemon not running")) << r.err;
}

namespace {

// Page reads that take long and never look at the cancel bit.
void deaf_page_reads(VORNSHM& b) {
    card_unit(b);
    // These ten seconds are far longer than the test waits after its interrupts, so only quitting
    // can end the run in time.
    if (b.cmd == ATOM_READALL) usleep(10000000);
}

}  // namespace

// The test waits up to about 5 s for the page reads to be running. The first SIGINT makes vornctl
// say it is cancelling; the second, 200 ms later, makes it quit with status 5. No dump file may
// remain.
TEST_F(VornctlTest, SecondCtrlCQuitsAtOnceAndSaysSo) {
    fake::Behaviour b;
    b.run = deaf_page_reads;
    fake::FakeDaemon d(key_, b);
    auto kid = start({"read", dir_ + "/card.bin"});
    // Once the page reads run; the first interrupt asks the daemon to stop, and this
    // one does not listen.
    for (int i = 0; i < 5000 && !(d.block()->cmd == ATOM_READALL && (fake::ctrl_of(d.block()) & VORN_CTRL_BUSY)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 2; ++i) {
        kill(kid->pid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    CtlRun r = finish(std::move(kid));
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(has(r.err, "cancelling")) << r.err;
    EXPECT_TRUE(has(r.err, "quitting")) << r.err;
    EXPECT_NE(access((dir_ + "/card.bin").c_str(), F_OK), 0);
}

// Each row's daemon answers every command with the row's code, and `card_inside` sets the inserted
// bit. Known meanings appear on stderr and as a "meaning:" line on stdout. The last row uses the
// same code as the third with no card inside, and no meaning may be shown.
TEST_F(VornctlTest, UnitStatusesWithAKnownMeaningAreSaidInWords) {
    struct Row {
        const char* legend;
        std::vector<std::string> args;
        uint8_t code;
        bool card_inside;
        const char* words;  // nullptr: none fit
    } rows[] = {
        {"eject with no card", {"eject"}, RET_CLASS_3, false, "no card in the unit to eject"},
        {"void with no card", {"void", "--force"}, RET_RW_1A, false, "no card at the antenna"},
        {"feed with a card inside", {"feed"}, RET_CLASS_5, true, "a card is already inside"},
        {"interim on an issued card", {"interim"}, RET_BADHEADER, true, "only a blank card can become interim"},
        {"feed failing with no card inside", {"feed"}, RET_CLASS_5, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        vorntest::remove_segment(key_);
        fake::Behaviour b;
        // The lambda holds `row` by reference; the daemon using it is destroyed at the end of the
        // same iteration.
        b.run = [&row](VORNSHM& blk) {
            blk.ret = row.code;
            blk.retsub = 0;
            blk.statflag = VORN_STAT_ALIVE | (row.card_inside ? VORN_STAT_INSERTED : 0);
        };
        fake::FakeDaemon d(key_, b);
        CtlRun r = vornctl(row.args);
        EXPECT_EQ(r.status, 1) << r.err;
        if (row.words) {
            EXPECT_TRUE(has(r.err, row.words)) << r.err;
            EXPECT_TRUE(has(r.out, std::string("meaning: ") + row.words)) << r.out;
        } else {
            EXPECT_FALSE(has(r.out, "meaning:")) << r.out;
        }
    }
}

namespace {

void slow_status(VORNSHM& b) {
    // 2.3 s pass before the status answer, so the wait runs past two seconds and the terminal
    // shows "2 s".
    usleep(2300000);
    card_unit(b);
}

}  // namespace

TEST_F(VornctlTest, OnATerminalItAsksFirstAndShowsItsWaits) {
    fake::Behaviour b;
    b.run = slow_status;
    fake::FakeDaemon d(key_, b);
    // A person who says no: nothing is sent.
    CtlRun no = on_terminal({"count", "3"}, "Go ahead? [y/N]", "n\n");
    // Answering n ends the run with status 5 after the prompt named counter D, and nothing reaches
    // the daemon.
    EXPECT_EQ(no.status, 5) << no.out;
    EXPECT_TRUE(has(no.out, "counter D")) << no.out;
    EXPECT_EQ(fake::run_count(d.block()), 0u);
    // Answering y sends the raw command: the run count goes from 0 to 1.
    CtlRun yes = on_terminal({"raw", "0x11"}, "Go ahead? [y/N]", "y\n");
    EXPECT_EQ(yes.status, 0) << yes.out;
    EXPECT_EQ(fake::run_count(d.block()), 1u);
    // A command that runs for seconds shows them.
    CtlRun status = on_terminal({"status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_TRUE(has(status.out, "printer status query: 2 s")) << status.out;

    // Another client holds the unit: after a second the wait names it.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ClientLock l(dir_ + "/lock");
        std::string why;
        if (l.acquire(std::chrono::steady_clock::now() + std::chrono::seconds(5), &why) != ClientLock::Outcome::Taken)
            _exit(1);
        pause();
        _exit(0);
    }
    // The holder writes its pid into the lock file once it has the lock.
    int in_file = 0;
    // The test waits up to 500 times 10 ms for the holder's pid to appear in the lock file.
    for (int i = 0; i < 500 && in_file != holder; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream f(dir_ + "/lock");
        if (!(f >> in_file)) in_file = 0;
    }
    CtlRun waiting;
    // vornctl runs only once the holder has the lock. The holder is killed and reaped before the
    // assertion, so a failed assertion does not leave it running.
    if (in_file == holder) waiting = on_terminal({"--timeout", "1.5", "status"});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(in_file, holder) << "the holder never took the lock";
    // Waiting 1.5 s for a held lock ends with status 4, and the screen names the holder's pid.
    EXPECT_EQ(waiting.status, 4) << waiting.out;
    EXPECT_TRUE(has(waiting.out, "(pid " + std::to_string(holder) + ")")) << waiting.out;
}
