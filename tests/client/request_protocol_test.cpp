// The client side of a request against a fake daemon: parameters, sequence counter,
// refusal, missing or silent daemon, cancel and time-out.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/vornclient.h"
#include "client/vornclient_c.h"
#include "tests/client/client_fixture.h"
#include "tests/client/fake_daemon.h"

using namespace vornclient;

namespace {

// Byte i is i*7+seed cut to 8 bits, so a checksum shows whether every carddata byte arrived.
void fill_pattern(VORNSHM& b, uint8_t seed) {
    for (size_t i = 0; i < sizeof b.carddata; ++i) b.carddata[i] = static_cast<uint8_t>(i * 7 + seed);
}

// Computes the checksum with the same fake::checksum that echo() uses, over the same pattern.
uint32_t pattern_checksum(uint8_t seed) {
    VORNSHM* tmp = new VORNSHM();
    fill_pattern(*tmp, seed);
    uint32_t s = fake::checksum(tmp->carddata, sizeof tmp->carddata);
    delete tmp;
    return s;
}

// A command of the fake that behaves like a cancellable daemon step: it clears the
// cancel bit when it starts and again at a later step, then watches for it.
void cancellable(VORNSHM& b) {
    fake::ctrl_and(&b, static_cast<uint8_t>(~VORN_CTRL_CANCEL));
    usleep(60000);
    // A cancel set before this second clear is wiped, so the test below ends cancelled only if the
    // client sets the bit again after it.
    fake::ctrl_and(&b, static_cast<uint8_t>(~VORN_CTRL_CANCEL));
    // Watches for about two seconds, 1000 polls of 2 ms; with no cancel in that time the command
    // ends with ret 0.
    for (int i = 0; i < 1000; ++i) {
        if (fake::ctrl_of(&b) & VORN_CTRL_CANCEL) {
            b.ret = RET_CANCELLED;
            return;
        }
        usleep(2000);
    }
    b.ret = 0;
}

// Two seconds: longer than the impatient client's 700 ms, and long enough for progress to report 0
// s and 1 s.
void slow_echo(VORNSHM& b) {
    usleep(2000000);
    fake::echo(b);
}

// Returns the pid of a child already exited and reaped, so the pid file names a process that is
// gone.
int dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

}  // namespace

TEST_F(ClientTest, ParametersWrittenSlowlyArriveComplete) {
    fake::FakeDaemon d(key_, {});
    Client c(options());
    Reply r = c.submit(CMD_RFID_WRITE, [](VORNSHM& b) {
        b.param = 0xA1B2C3D4;
        // A daemon that started the request now would see half the parameters.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fill_pattern(b, 5);
        for (int i = 0; i < 8; ++i) b.rfidparam[i] = static_cast<uint8_t>(0x10 + i);
    });
    ASSERT_TRUE(r.ok()) << r.result.text << " " << r.result.detail;
    EXPECT_EQ(r.out.resdata[0], CMD_RFID_WRITE);
    EXPECT_EQ(fake::echoed_param(r.out.resdata.data()), 0xA1B2C3D4u);
    EXPECT_EQ(fake::echoed_checksum(r.out.resdata.data()), pattern_checksum(5));
    EXPECT_EQ(r.out.resdata[5], 0x10);
    EXPECT_EQ(r.out.resdata[12], 0x17);
    EXPECT_EQ(fake::run_count(d.block()), 1u);
    // The reply arrives with both the hold and the cancel bit cleared.
    EXPECT_EQ(d.block()->ctrl & (VORN_CTRL_HOLD | VORN_CTRL_CANCEL), 0);
}

// Each request changes seqno twice, once by the client and once by the fake, so three requests add
// 6: from 0xFFFE that wraps to 0x0004.
TEST_F(ClientTest, EveryRequestRunsOnceAcrossTheSequenceCounterWrap) {
    for (uint16_t start : {uint16_t{1}, uint16_t{0xFFFE}, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(start);
        // The segment is removed first because FakeDaemon creates it with IPC_EXCL.
        vorntest::remove_segment(key_);
        fake::Behaviour b;
        b.initial_seqno = start;
        fake::FakeDaemon d(key_, b);
        Client c(options());
        for (uint32_t i = 0; i < 3; ++i) {
            Reply r = c.config(0x100 + i);
            ASSERT_TRUE(r.ok()) << r.result.name << " " << r.result.detail;
            EXPECT_EQ(fake::echoed_param(r.out.resdata.data()), 0x100 + i);
        }
        EXPECT_EQ(fake::run_count(d.block()), 3u);
        EXPECT_EQ(d.block()->seqno, static_cast<uint16_t>(start + 6));
    }
}

TEST_F(ClientTest, TypedCallsPutTheirParametersWhereTheDaemonReadsThem) {
    fake::FakeDaemon d(key_, {});
    Client c(options());
    Reply read = c.rfid_read(0x0110);  // address low byte first
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.out.resdata[5], 0x10);
    EXPECT_EQ(read.out.resdata[6], 0x01);
    Reply move = c.rfid_pointer_move(0x0110);  // count high byte first
    ASSERT_TRUE(move.ok());
    EXPECT_EQ(move.out.resdata[5], 0x01);
    EXPECT_EQ(move.out.resdata[6], 0x10);
    WriteOptions w;
    w.skip_verify = true;
    w.start = 240;
    w.count = 10;
    CardData data{};
    Reply write = c.write_card(data, AppTag{}, uint16_t{0x4001}, w);
    ASSERT_TRUE(write.ok());
    EXPECT_EQ(fake::echoed_param(write.out.resdata.data()), 0x000AF014u);  // verify off, appgen, 240, 10
    EXPECT_EQ(d.block()->appgen, 0x4001);
    // A count of 4 is refused as BadInput by the client itself; the run count of 3 shows it never
    // reached the fake.
    EXPECT_EQ(c.rfid_count(4).result.error, ClientError::BadInput);
    EXPECT_EQ(fake::run_count(d.block()), 3u);
}

// The default Behaviour rejects 0x77, so the fake sets RET_UNKNOWN and leaves the request pending
// until the client takes it back.
TEST_F(ClientTest, UnknownCodeIsNotSupportedAndLeavesTheBlockIdle) {
    fake::FakeDaemon d(key_, {});
    Client c(options());
    Request unknown;
    unknown.cmd = 0x77;
    Reply r = c.exec(unknown);
    EXPECT_EQ(r.result.error, ClientError::Refused);
    EXPECT_STREQ(r.result.text, "command not supported");
    EXPECT_EQ(r.result.code, RET_UNKNOWN);
    EXPECT_EQ(d.block()->seqno, 1);  // withdrawn: the daemon sees nothing pending
    Reply next = c.status();
    ASSERT_TRUE(next.ok()) << next.result.text;
    EXPECT_EQ(next.out.resdata[0], CMD_PRT_STATUS);
    // Only the status query ran; the unknown code never did.
    EXPECT_EQ(fake::run_count(d.block()), 1u);
}

TEST_F(ClientTest, OldRefusalCodeInTheBlockIsNotTakenForARefusal) {
    fake::Behaviour b;
    b.initial_ret = RET_UNKNOWN;  // a status query left "unit status outside the tables"
    b.pickup_delay_ms = 400;      // and the daemon is busy with the next one, longer than
                                  // the client waits before it calls a request refused
    b.ret_after_delay = 0xFF;
    // Throughout the delay ret holds the refusal code left from before, yet the status must
    // succeed and run exactly once.
    fake::FakeDaemon d(key_, b);
    Client c(options());
    Reply r = c.status();
    ASSERT_TRUE(r.ok()) << r.result.name;
    EXPECT_EQ(fake::run_count(d.block()), 1u);
}

// No segment gives NoBlock; a segment with nobody attached, or a silent fake whose pid file names
// a reaped process, gives NotRunning; a silent fake with its own live pid gives NotAnswering. The
// 300 ms time-out keeps the silent rows short.
TEST_F(ClientTest, MissingOrSilentDaemonIsAClearErrorAndNothingStaysPending) {
    enum Setup { kNoSegment, kOrphanSegment, kSilentDeadPid, kSilentLivePid };
    struct Row {
        const char* legend;
        Setup setup;
        ClientError expected;
    } rows[] = {
        {"no segment", kNoSegment, ClientError::NoBlock},
        {"segment left behind, nobody attached", kOrphanSegment, ClientError::NotRunning},
        {"attached but silent, pid file names a dead process", kSilentDeadPid, ClientError::NotRunning},
        {"attached but silent, daemon process alive", kSilentLivePid, ClientError::NotAnswering},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        vorntest::remove_segment(key_);
        std::unique_ptr<fake::FakeDaemon> d;
        if (row.setup == kOrphanSegment) {
            ASSERT_GE(shmget(key_, sizeof(VORNSHM), IPC_CREAT | 0600), 0);
        }
        if (row.setup == kSilentDeadPid || row.setup == kSilentLivePid) {
            fake::Behaviour b;
            b.serve = false;
            d = std::make_unique<fake::FakeDaemon>(key_, b);
            write_pid_file(row.setup == kSilentLivePid ? d->pid() : dead_pid());
        }
        Client c(options(300));
        Reply r = c.status();
        EXPECT_EQ(r.result.error, row.expected) << r.result.name;
        if (d) {
            // seqno still at its initial 1 means the client took its change back before returning.
            EXPECT_EQ(d->block()->seqno, 1) << "request left pending";
        }
    }
}

TEST_F(ClientTest, CancelReachesACommandThatClearsTheBitAtEachStep) {
    fake::Behaviour b;
    b.run = cancellable;
    fake::FakeDaemon d(key_, b);
    Client c(options(5000));
    // Cancels once progress reports the command started, so the cancel reaches cancellable() while
    // it runs.
    c.set_progress([&c](const Progress& p) {
        if (p.started) c.request_cancel();
    });
    Reply r = c.read_all();
    EXPECT_EQ(r.result.error, ClientError::None);
    EXPECT_EQ(r.result.code, RET_CANCELLED);
    EXPECT_EQ(r.result.severity(), Severity::Cancelled);
    EXPECT_EQ(d.block()->ctrl & VORN_CTRL_CANCEL, 0) << "cancel bit left for the next command";
}

TEST_F(ClientTest, CancelBeforeTheDaemonStartsWithdrawsTheRequest) {
    fake::Behaviour b;
    // The cancel at 50 ms comes long before the fake's 1500 ms pickup, and ret 0 after the delay
    // must not be taken for an answer.
    b.pickup_delay_ms = 1500;
    b.ret_after_delay = 0;
    fake::FakeDaemon d(key_, b);
    Client c(options(5000));
    std::thread canceller([&c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.request_cancel();
    });
    Reply r = c.read_all();
    canceller.join();
    EXPECT_EQ(r.result.error, ClientError::Withdrawn);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // past the daemon's delay
    EXPECT_EQ(fake::run_count(d.block()), 0u);
    EXPECT_EQ(d.block()->seqno, 1);
    // Cancelled stays cancelled until reset: a sequence of commands stops there.
    EXPECT_EQ(c.status().result.error, ClientError::Withdrawn);
    c.reset_cancel();
    EXPECT_TRUE(c.status().ok());
}

// The impatient client gives up after 700 ms while the 2 s command runs; the patient one still
// gets its own request run, making two runs, so the time-out left the running command to end.
TEST_F(ClientTest, TimeOutOfARunningCommandLeavesItToEnd) {
    fake::Behaviour b;
    b.run = slow_echo;
    fake::FakeDaemon d(key_, b);
    Client impatient(options(700));
    EXPECT_EQ(impatient.status().result.error, ClientError::TimedOut);
    Client patient(options(5000));
    Reply r = patient.config(42);
    ASSERT_TRUE(r.ok()) << r.result.name;
    EXPECT_EQ(fake::echoed_param(r.out.resdata.data()), 42u);
    EXPECT_EQ(fake::run_count(d.block()), 2u);
}

TEST_F(ClientTest, CInterfaceRunsARequest) {
    fake::FakeDaemon d(key_, {});
    // The C interface takes its lock and pid file paths from these variables.
    setenv("VORN_LOCK_FILE", (dir_ + "/c.lock").c_str(), 1);
    setenv("VORN_PID_FILE", (dir_ + "/vornd.pid").c_str(), 1);
    vorn_client* c = vorn_open(key_, 2000);
    ASSERT_NE(c, nullptr);
    vorn_params p;
    vorn_params_init(&p);
    p.param = 0x1234;
    // With VORN_SET_APPGEN in set, appgen reaches the block, as checked below.
    p.set = VORN_SET_APPGEN;
    p.appgen = 0x4005;
    vorn_reply out;
    EXPECT_EQ(vorn_exec(c, CMD_PRT_CONFIG, &p, &out), VORN_E_NONE);
    EXPECT_EQ(out.ret, 0);
    EXPECT_EQ(fake::echoed_param(out.resdata), 0x1234u);
    EXPECT_EQ(d.block()->appgen, 0x4005);
    // Params may be null; code 0x77 is refused as in the C++ call.
    EXPECT_EQ(vorn_exec(c, 0x77, nullptr, &out), VORN_E_REFUSED);
    vorn_close(c);
}

TEST_F(ClientTest, LongCommandReportsTheSecondsItHasRun) {
    fake::Behaviour b;
    b.run = slow_echo;
    fake::FakeDaemon d(key_, b);
    Client c(options(5000));
    std::vector<uint32_t> seconds;
    // Records each distinct elapsed second once, however often progress is called within that
    // second.
    c.set_progress([&seconds](const Progress& p) {
        if (seconds.empty() || seconds.back() != p.elapsed_s) seconds.push_back(p.elapsed_s);
    });
    ASSERT_TRUE(c.status().ok());
    // A 2 s command is seen at 0 s and at 1 s (and maybe at 2 s, as it ends).
    ASSERT_GE(seconds.size(), 2u);
    EXPECT_EQ(seconds[0], 0u);
    EXPECT_EQ(seconds[1], 1u);
    EXPECT_LE(seconds.size(), 3u);
}
