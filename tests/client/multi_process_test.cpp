// Several client processes on one command block: racing clients, and clients that
// die in the middle of a request.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/vornclient.h"
#include "tests/client/client_fixture.h"
#include "tests/client/fake_daemon.h"

using namespace vornclient;

namespace {

// The run count must end at exactly twice this, so a lost or doubled request shows.
constexpr int kRequestsPerClient = 25;

void echo_after_a_while(VORNSHM& b) {
    usleep(2000);  // widens the window in which a second client could slip in
    fake::echo(b);
}

// Keeps the command running for 300 ms, long enough for the test to see the busy bit and kill the
// client while it is set.
void echo_slowly(VORNSHM& b) {
    usleep(300000);
    fake::echo(b);
}

// Runs in a forked child: every reply must carry this client's own parameter.
int racing_client(const Options& opt, uint32_t id) {
    Client c(opt);
    for (uint32_t i = 0; i < kRequestsPerClient; ++i) {
        // The client id goes in the high 16 bits and the request index in the low ones: client 2's
        // fourth request is 0x00020003, so a reply to the other client never matches.
        const uint32_t param = id << 16 | i;
        Reply r = c.config(param);
        if (!r.ok() || fake::echoed_param(r.out.resdata.data()) != param) return 1;
    }
    return 0;
}

// Polls once a millisecond for up to 5000 tries, about five seconds.
bool wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

// Both children fork after the fake daemon is running and share its key and the fixture's lock
// path; exit status 0 means all 25 replies carried that child's own parameter.
TEST_F(ClientTest, TwoRacingClientProcessesBothGetTheirOwnRequestsRun) {
    fake::Behaviour b;
    b.run = echo_after_a_while;
    fake::FakeDaemon d(key_, b);
    pid_t kids[2];
    for (uint32_t k = 0; k < 2; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) _exit(racing_client(options(10000), k + 1));
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a client got another's reply or none";
    }
    EXPECT_EQ(fake::run_count(d.block()), 2u * kRequestsPerClient);
}

TEST_F(ClientTest, ClientKilledMidRequestLeavesTheBlockUsable) {
    enum Where { kWhileFilling, kWhileRunning };
    struct Row {
        const char* legend;
        Where where;
        // Runs counted before the next client's request: 0 when the hold bit kept the daemon from
        // starting, 1 when the daemon was already running the dead client's command and finishes
        // it.
        uint32_t runs_before_ours;
    } rows[] = {
        {"killed while filling in its parameters (hold bit set)", kWhileFilling, 0},
        {"killed while the daemon runs its command", kWhileRunning, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // FakeDaemon creates its segment with IPC_EXCL, so a segment left under the key would make
        // its constructor throw.
        vorntest::remove_segment(key_);
        fake::Behaviour b;
        b.run = echo_slowly;
        fake::FakeDaemon d(key_, b);
        // The child writes to this pipe from inside its fill callback, so the parent kills it only
        // after it is filling.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t kid = fork();
        if (kid == 0) {
            Client c(options(10000));
            c.submit(CMD_PRT_CONFIG, [&](VORNSHM& blk) {
                blk.param = 0xDEAD;
                if (row.where == kWhileFilling) {
                    (void)!write(ready[1], "x", 1);
                    pause();
                }
            });
            _exit(0);
        }
        if (row.where == kWhileFilling) {
            char x;
            ASSERT_EQ(read(ready[0], &x, 1), 1);
        } else {
            ASSERT_TRUE(wait_for([&] { return (fake::ctrl_of(d.block()) & VORN_CTRL_BUSY) != 0; }));
        }
        kill(kid, SIGKILL);
        waitpid(kid, nullptr, 0);
        close(ready[0]);
        close(ready[1]);

        // A new client must get its request run and find the hold bit clear after the killed one.
        Client next(options(5000));
        Reply r = next.config(0xBEEF);
        ASSERT_TRUE(r.ok()) << r.result.name;
        EXPECT_EQ(fake::echoed_param(r.out.resdata.data()), 0xBEEFu);
        EXPECT_EQ(fake::run_count(d.block()), row.runs_before_ours + 1);
        EXPECT_EQ(fake::ctrl_of(d.block()) & VORN_CTRL_HOLD, 0);
    }
}

// The holder pauses with the lock; the probe waits until the lock file names it, then asks with a
// deadline 300 ms past kNoticeAfter, so the notice must fire with the holder's pid before the
// time-out.
TEST_F(ClientTest, WaitForTheLockNamesTheHolderAfterASecond) {
    const std::string path = dir_ + "/holder.lock";
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ClientLock l(path);
        std::string why;
        if (l.acquire(std::chrono::steady_clock::now() + std::chrono::seconds(5), &why) != ClientLock::Outcome::Taken)
            _exit(1);
        pause();
        _exit(0);
    }
    ClientLock probe(path);
    ASSERT_TRUE(wait_for([&] {
        std::ifstream f(path);
        int pid = 0;
        return static_cast<bool>(f >> pid) && pid == holder;
    })) << "the holder never wrote its pid";
    int told = -1;
    probe.set_notice([&told](int pid) { told = pid; });
    std::string why;
    const auto outcome = probe.acquire(
        std::chrono::steady_clock::now() + ClientLock::kNoticeAfter + std::chrono::milliseconds(300), &why);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(outcome, ClientLock::Outcome::TimedOut);
    EXPECT_EQ(told, holder);
}
