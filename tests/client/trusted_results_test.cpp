// Results a caller can trust: a unit lost mid-command, a daemon that died, a card
// read that stopped short, and a segment key that cannot be read never come back as
// a success.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/poll_schedule.h"
#include "client/vornclient.h"
#include "client/vornclient_c.h"
#include "tests/client/client_fixture.h"
#include "tests/client/fake_daemon.h"

using namespace vornclient;

namespace {

// The unit goes silent during the command: the command ends with `ret` 0x80, and the
// bring-up that follows at once clears the alive bit and writes `ret` 0 before the
// client looks.
void unit_vanishes(VORNSHM& b) {
    usleep(30000);
    b.statflag = 0;
    b.ret = 0;
    b.retsub = 0;
}

// A page read that stops after page `pages_read` (the rest of the pages unread).
template <uint8_t kPagesRead>
void pages_read(VORNSHM& b) {
    b.ret = kPagesRead == 0 ? 0x06 : 0x00;
    b.retsub = kPagesRead;
}

void runs_long(VORNSHM& b) {
    usleep(20000000);
    b.ret = 0;
}

}  // namespace

TEST_F(ClientTest, UnitLostMidCommandIsNeverASuccess) {
    const CardData data{};
    struct Row {
        const char* legend;
        std::function<Reply(Client&)> call;
    } rows[] = {
        {"mid-read", [](Client& c) { return c.read_all(); }},
        {"mid-write", [&data](Client& c) { return c.write_card(data, AppTag{}, std::nullopt, WriteOptions{}); }},
        {"status query", [](Client& c) { return c.status(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        vorntest::remove_segment(key_);
        fake::Behaviour b;
        b.run = unit_vanishes;
        fake::FakeDaemon d(key_, b);
        Client c(options(3000));
        Reply r = row.call(c);
        EXPECT_EQ(r.result.error, ClientError::UnitLost) << r.result.name;
        EXPECT_FALSE(r.ok());
    }
}

TEST_F(ClientTest, PageReadThatStoppedShortIsNotComplete) {
    struct Row {
        const char* legend;
        void (*run)(VORNSHM&);
        int mask;  // below 0: read_all
        ClientError expected;
    } rows[] = {
        {"all pages", pages_read<15>, -1, ClientError::None},
        {"stopped after page 9", pages_read<9>, -1, ClientError::PartialRead},
        {"nothing read", pages_read<0>, -1, ClientError::PartialRead},
        {"pages 1 and 15 selected and read", pages_read<15>, 0x4001, ClientError::None},
        {"pages 1 and 2 selected, only 1 read", pages_read<1>, 0x0003, ClientError::PartialRead},
        {"nothing selected", pages_read<0>, 0, ClientError::None},
        {"bits above page 15 do not count", pages_read<3>, 0x8004, ClientError::None},
    };
    setenv("VORN_LOCK_FILE", (dir_ + "/c.lock").c_str(), 1);
    setenv("VORN_PID_FILE", (dir_ + "/vornd.pid").c_str(), 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        vorntest::remove_segment(key_);
        fake::Behaviour b;
        b.run = row.run;
        fake::FakeDaemon d(key_, b);
        Client c(options());
        Reply r = row.mask < 0 ? c.read_all() : c.read_select(static_cast<uint16_t>(row.mask));
        EXPECT_EQ(r.result.error, row.expected) << r.result.name << " " << r.result.detail;
        // The same request by its code, as vornctl raw and the C interface send it.
        Request q;
        q.cmd = row.mask < 0 ? ATOM_READALL : ATOM_READSELECT;
        q.param = row.mask < 0 ? 0 : static_cast<uint32_t>(row.mask);
        EXPECT_EQ(c.exec(q).result.error, row.expected);
        vorn_client* cc = vorn_open(key_, 2000);
        ASSERT_NE(cc, nullptr);
        vorn_params p;
        vorn_params_init(&p);
        p.param = q.param;
        vorn_reply out;
        EXPECT_EQ(vorn_exec(cc, q.cmd, &p, &out), static_cast<int>(row.expected));
        vorn_close(cc);
    }
    unsetenv("VORN_LOCK_FILE");
    unsetenv("VORN_PID_FILE");
}

TEST_F(ClientTest, DaemonThatDiesMidCommandIsReportedGone) {
    fake::Behaviour b;
    b.run = runs_long;
    fake::FakeDaemon d(key_, b);
    write_pid_file(d.pid());
    std::thread killer([&d] {
        // Once the command runs.
        for (int i = 0; i < 5000 && !(fake::ctrl_of(d.block()) & VORN_CTRL_BUSY); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        d.stop();
    });
    Client c(options(30000));
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = c.read_all();
    const auto waited = std::chrono::steady_clock::now() - t0;
    killer.join();
    EXPECT_EQ(r.result.error, ClientError::DaemonGone) << r.result.name;
    // Not the time-out: the command would have run 20 s and the time-out is 30 s.
    EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(ClientTest, BusyBitLeftByADeadDaemonIsNotWaitedOut) {
    fake::Behaviour b;
    b.serve = false;
    fake::FakeDaemon d(key_, b);
    d.block()->ctrl = VORN_CTRL_BUSY;  // it died in the middle of a command
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    write_pid_file(gone);
    Client c(options(30000));
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = c.status();
    EXPECT_EQ(r.result.error, ClientError::NotRunning) << r.result.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15)) << "waited for the time-out";
}

TEST_F(ClientTest, SegmentKeyFromTheEnvironmentMustBeAKey) {
    struct Row {
        const char* value;
        bool accepted;
        int key;
    } rows[] = {
        {"4242", true, 4242}, {"0x10", true, 16}, {"garbage", false, 0}, {"12abc", false, 0}, {"-5", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        setenv("VORN_SHM_KEY", row.value, 1);
        Options o = Options::from_environment();
        unsetenv("VORN_SHM_KEY");
        EXPECT_EQ(o.env_error.empty(), row.accepted) << o.env_error;
        if (row.accepted) {
            EXPECT_EQ(o.key, row.key);
            continue;
        }
        EXPECT_NE(o.env_error.find(row.value), std::string::npos) << o.env_error;
        Client c(o);
        EXPECT_EQ(c.status().result.error, ClientError::BadInput);
    }
}

// The waiting client's schedule, written out: 200 us between looks for the first 10 ms,
// then a fiftieth of the time waited, and never more than 4 ms apart.
TEST(PollSchedule, PausesAreTheFixedOnes) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const struct {
        microseconds waited, pause;
    } rows[] = {
        {microseconds(0), microseconds(200)},           {microseconds(9999), microseconds(200)},
        {milliseconds(10), microseconds(200)},          {microseconds(10050), microseconds(201)},
        {milliseconds(50), microseconds(1000)},         {milliseconds(199), microseconds(3980)},
        {milliseconds(200), microseconds(4000)},        {milliseconds(201), microseconds(4000)},
        {std::chrono::seconds(37), microseconds(4000)},
    };
    const auto start = PollSchedule::Clock::time_point{};
    const PollSchedule s(start);
    for (const auto& row : rows)
        EXPECT_EQ(s.next(start + row.waited).count(), row.pause.count()) << "after " << row.waited.count() << " us";
}

TEST(PollSchedule, LooksOftenAtFirstAndNeverFurtherApartThanTheBound) {
    using D = PollSchedule::Duration;
    constexpr D kFinePoll{200}, kFinePhase{10000}, kLatestPickup{4000};
    constexpr int kShareOfWait = 50;
    const auto start = PollSchedule::Clock::time_point{};
    PollSchedule s(start);
    auto now = start;
    size_t looks_after_first_second = 0;
    const auto write_time = std::chrono::seconds(37);  // a full card write
    while (now - start < write_time) {
        const D waited = std::chrono::duration_cast<D>(now - start);
        const D gap = s.next(now);
        if (waited < kFinePhase) {
            EXPECT_EQ(gap, kFinePoll);
        }
        // An ended command is noticed late by a small share of its run time at most,
        // and never by more than the bound.
        EXPECT_LE(gap, std::max(kFinePoll, waited / kShareOfWait));
        EXPECT_LE(gap, kLatestPickup);
        if (now - start > std::chrono::seconds(1)) ++looks_after_first_second;
        now += gap;
    }
    // A long wait looks no more often than once per bound, and no less often either.
    const auto bound_looks = std::chrono::duration_cast<D>(write_time - std::chrono::seconds(1)) / kLatestPickup;
    EXPECT_LE(looks_after_first_second, static_cast<size_t>(bound_looks) + 1);
    EXPECT_GE(looks_after_first_second, static_cast<size_t>(bound_looks));
}
