// The pool against fake units: jobs run to the end with every step recorded, go only to
// units that can take them, stop on cancel, and a job left running is finished from the
// card after a restart, never issued a second time.
#include <gtest/gtest.h>

#include "fake_issuer.h"
#include "station/http/event_hub.h"
#include "station/pool/unit_pool.h"
#include "station/store/sqlite_job_store.h"
#include "station_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;

constexpr std::chrono::milliseconds kFastProbe{20};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = vorntest::make_temp_dir("pool");
        ASSERT_TRUE(store.open(dir, &why)) << why;
        for (const char* n : {"a", "b"}) fakes[n] = std::make_shared<FakeUnit>();
    }
    void TearDown() override {
        if (pool) pool->stop();
    }
    void start(std::vector<std::string> names = {"a", "b"}) {
        std::vector<UnitConfig> cfg;
        for (const auto& n : names) cfg.push_back(UnitConfig{n, 1, "", ""});
        pool = std::make_unique<UnitPool>(
            store, events, cfg, [this](const UnitConfig& c) { return std::make_unique<FakeIssuer>(fakes.at(c.name)); },
            kFastProbe);
        pool->start();
    }
    int64_t submit(Job j) {
        bool created;
        EXPECT_TRUE(store.add(&j, &created, &why));
        if (pool) pool->wake();
        return j.id;
    }
    JobState state_of(int64_t id) { return store.get(id)->state; }
    bool ends_as(int64_t id, JobState s) {
        return eventually([&] { return state_of(id) == s; });
    }

    std::string dir, why;
    SqliteJobStore store;
    EventHub events;
    std::map<std::string, std::shared_ptr<FakeUnit>> fakes;
    std::unique_ptr<UnitPool> pool;
};

TEST_F(PoolTest, JobRunsEveryStepAndRecordsThem) {
    start({"a"});
    const int64_t id = submit(job_marked(9));
    ASSERT_TRUE(ends_as(id, JobState::Completed));
    auto j = store.get(id);
    ASSERT_EQ(j->steps.size(), static_cast<size_t>(kStepCount));
    for (int i = 0; i < kStepCount; ++i) EXPECT_EQ(j->steps[i].step, static_cast<Step>(i));
    EXPECT_EQ(j->unit, "a");
    EXPECT_EQ(j->card.serial, 1000u);
    EXPECT_EQ(fakes["a"]->written, std::vector<uint8_t>{9});
}

TEST_F(PoolTest, UnitsThatCannotTakeAJobSayWhyAndJobsWait) {
    fakes["a"]->state = UnitState{true, true, false, ""};        // hopper empty
    fakes["b"]->state = UnitState{false, false, false, "gone"};  // daemon not answering
    start();
    const int64_t id = submit(job_marked(1));
    EXPECT_TRUE(eventually([&] { return pool->unit("b")->why == "gone"; }));
    EXPECT_TRUE(eventually([&] { return pool->unit("a")->why == "hopper empty"; }));
    std::this_thread::sleep_for(kFastProbe * 5);
    EXPECT_EQ(state_of(id), JobState::Pending);
    {
        std::lock_guard<std::mutex> l(fakes["a"]->mu);
        fakes["a"]->state.empty = false;  // refilled
    }
    ASSERT_TRUE(ends_as(id, JobState::Completed));
    EXPECT_EQ(store.get(id)->unit, "a");
}

TEST_F(PoolTest, TargetedJobsRunOnlyOnTheirUnit) {
    start();
    std::vector<int64_t> ids;
    for (uint8_t m = 1; m <= 4; ++m) ids.push_back(submit(job_marked(m, "b")));
    for (int64_t id : ids) ASSERT_TRUE(ends_as(id, JobState::Completed));
    EXPECT_TRUE(fakes["a"]->written.empty());
    EXPECT_EQ(fakes["b"]->written, (std::vector<uint8_t>{1, 2, 3, 4}));  // in submission order
}

TEST_F(PoolTest, FaultsEndTheJobTheWayTheOperatorNeeds) {
    struct Case {
        bool lose;  // the unit is lost rather than the step failing
        Step at;
        JobState end;
    };
    for (const Case& c : {Case{false, Step::Verify, JobState::Failed}, Case{true, Step::Write, JobState::Held}}) {
        (c.lose ? fakes["a"]->lose_at : fakes["a"]->fail_at) = c.at;
        if (!pool) start({"a"});
        const int64_t id = submit(job_marked(1));
        ASSERT_TRUE(ends_as(id, c.end)) << state_name(state_of(id));
        EXPECT_NE(store.get(id)->reason.find(step_name(c.at)), std::string::npos);
        std::lock_guard<std::mutex> l(fakes["a"]->mu);
        fakes["a"]->fail_at.reset();
        fakes["a"]->lose_at.reset();
    }
}

// The hopper can run out between the unit's status and the feed (refused cards ejected,
// cards taken out): nothing of the job reached a card, so it goes back to the queue and
// the next unit with cards takes it, instead of failing.
TEST_F(PoolTest, JobThatFindsTheHopperEmptyWaitsForAUnitWithCards) {
    fakes["a"]->runs_dry_at_feed = true;
    fakes["b"]->state = UnitState{false, false, false, "gone"};
    start();
    const int64_t id = submit(job_marked(5));
    ASSERT_TRUE(eventually([&] { return pool->unit("a")->why == "hopper empty"; }));
    auto waiting = store.get(id);
    EXPECT_EQ(waiting->state, JobState::Pending);
    EXPECT_NE(waiting->reason.find(kHopperRanOut), std::string::npos) << waiting->reason;
    EXPECT_TRUE(waiting->steps.empty());
    {
        std::lock_guard<std::mutex> l(fakes["b"]->mu);
        fakes["b"]->state = UnitState{true, false, false, ""};  // back
    }
    ASSERT_TRUE(ends_as(id, JobState::Completed));
    EXPECT_EQ(store.get(id)->unit, "b");
    EXPECT_TRUE(fakes["a"]->written.empty());
    EXPECT_EQ(fakes["b"]->written, std::vector<uint8_t>{5});
}

// A unit lost mid-job and back again: the job goes on by itself from what its card shows,
// asked about by the serial the job was taken on; while the unit is away the job waits
// held for it. A unit lost before the write began leaves nothing of the job on a card,
// so the other unit takes it at once. Where the card cannot be the job's, it stays held.
TEST_F(PoolTest, JobHeldWhenItsUnitWasLostGoesOnByItselfWhenTheUnitIsBack) {
    struct Case {
        Step lost_at;
        CardFinding finding;  // once the unit is back
        JobState end;
        HoldCause cause;                 // when it ends held
        int writes_a, writes_b, prints;  // in all, before and after the loss
    };
    const Case cases[] = {
        {Step::Print, CardFinding::HoldsJob, JobState::Completed, {}, 1, 0, 1},
        {Step::Write, CardFinding::JobCardUnfinished, JobState::Completed, {}, 1, 0, 1},
        {Step::Write, CardFinding::NoCard, JobState::Held, HoldCause::CardLeft, 0, 0, 0},
        {Step::Verify, CardFinding::HoldsOther, JobState::Held, HoldCause::Undecided, 1, 0, 0},
        {Step::Interim, CardFinding::NoCard, JobState::Completed, {}, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(step_name(c.lost_at));
        SetUp();
        fakes["a"]->lose_at = c.lost_at;
        fakes["b"]->state = UnitState{true, true, false, ""};  // hopper empty until the loss
        start();
        const int64_t id = submit(job_marked(5, "", "k"));
        const bool before_write = c.lost_at <= Step::Interim;
        ASSERT_TRUE(eventually([&] {
            return fakes["a"]->count(Step::Feed) == 1 &&
                   state_of(id) == (before_write ? JobState::Pending : JobState::Held);
        })) << state_name(state_of(id));
        if (before_write) {
            // Nothing of it on a card: back in the queue for any unit.
            EXPECT_EQ(state_of(id), JobState::Pending);
            EXPECT_TRUE(store.get(id)->steps.empty());
            std::lock_guard<std::mutex> l(fakes["b"]->mu);
            fakes["b"]->state.empty = false;
        } else {
            const uint32_t serial = fakes["a"]->next_serial - 1;
            auto held = store.get(id);
            EXPECT_EQ(held->state, JobState::Held);
            EXPECT_EQ(held->hold, HoldCause::UnitLost);
            EXPECT_EQ(held->card.serial, serial);
            std::this_thread::sleep_for(kFastProbe * 5);  // the unit still away: it waits
            EXPECT_EQ(state_of(id), JobState::Held);
            std::lock_guard<std::mutex> l(fakes["a"]->mu);
            fakes["a"]->lose_at.reset();
            fakes["a"]->finding = c.finding;
            fakes["a"]->state = UnitState{true, false, true, ""};
        }
        ASSERT_TRUE(eventually([&] {
            auto j = store.get(id);
            return j->state == c.end && (c.end != JobState::Held || j->hold == c.cause);
        })) << state_name(state_of(id));
        if (!before_write) {
            EXPECT_EQ(fakes["a"]->inspected_for, store.get(id)->card.serial);
        }
        EXPECT_EQ(fakes["a"]->written.size(), static_cast<size_t>(c.writes_a));
        EXPECT_EQ(fakes["b"]->written.size(), static_cast<size_t>(c.writes_b));
        EXPECT_EQ(fakes["a"]->count(Step::Print) + fakes["b"]->count(Step::Print), c.prints);
        pool->stop();
        pool.reset();
    }
}

// Where the card could not tell, the operator's release has it looked at again, on its own
// unit only, by the serial the job was taken on; the other unit, idle, never takes it.
TEST_F(PoolTest, ReleasedJobThatTheCardCouldNotPlaceGoesByItsOwnCard) {
    fakes["a"]->lose_at = Step::Verify;
    fakes["b"]->state = UnitState{true, true, false, ""};  // hopper empty until the loss
    start();
    const int64_t id = submit(job_marked(6));
    ASSERT_TRUE(ends_as(id, JobState::Held));
    const uint32_t serial = store.get(id)->card.serial;
    {
        std::lock_guard<std::mutex> l(fakes["b"]->mu);
        fakes["b"]->state.empty = false;
    }
    {
        std::lock_guard<std::mutex> l(fakes["a"]->mu);
        fakes["a"]->lose_at.reset();
        fakes["a"]->finding = CardFinding::HoldsOther;
        fakes["a"]->state = UnitState{true, false, true, ""};
    }
    ASSERT_TRUE(eventually([&] { return store.get(id)->hold == HoldCause::Undecided; }));
    {
        std::lock_guard<std::mutex> l(fakes["a"]->mu);
        fakes["a"]->finding = CardFinding::HoldsJob;  // the operator looked: it is the job's card
    }
    ASSERT_EQ(store.apply(id, JobAction::Release, ""), ActionResult::Done);
    pool->wake();
    ASSERT_TRUE(ends_as(id, JobState::Completed));
    EXPECT_EQ(store.get(id)->unit, "a");
    EXPECT_EQ(fakes["a"]->inspected_for, serial);
    EXPECT_EQ(fakes["a"]->written, std::vector<uint8_t>{6});
    EXPECT_TRUE(fakes["b"]->written.empty());
    EXPECT_EQ(fakes["a"]->count(Step::Print), 1);
}

// The station restarted while a unit was away: its held job is taken up once it answers.
TEST_F(PoolTest, JobHeldForALostUnitBeforeARestartIsTakenUpAfterIt) {
    fakes["a"]->state = UnitState{false, false, true, "away"};
    fakes["a"]->finding = CardFinding::HoldsJob;
    const int64_t id = submit(job_marked(4));
    ASSERT_TRUE(store.claim_next("a"));
    for (Step s : {Step::Feed, Step::Header, Step::Interim, Step::Write, Step::Verify})
        store.record_step(id, StepRecord{s, "ok", 1, 1}, s == Step::Header ? 77 : 0);
    ASSERT_TRUE(store.set_state(id, JobState::Held, "unit lost", HoldCause::UnitLost));
    start({"a"});
    std::this_thread::sleep_for(kFastProbe * 5);
    EXPECT_EQ(state_of(id), JobState::Held);
    {
        std::lock_guard<std::mutex> l(fakes["a"]->mu);
        fakes["a"]->state.alive = true;
    }
    ASSERT_TRUE(ends_as(id, JobState::Completed));
    EXPECT_EQ(fakes["a"]->inspected_for, 77u);
    EXPECT_TRUE(fakes["a"]->written.empty());
    EXPECT_EQ(fakes["a"]->count(Step::Print), 1);
}

TEST_F(PoolTest, CancelStopsARunningJobAtTheNextStep) {
    fakes["a"]->step_time = std::chrono::milliseconds(100);
    start({"a"});
    const int64_t id = submit(job_marked(1));
    ASSERT_TRUE(eventually([&] { return state_of(id) == JobState::Processing; }));
    EXPECT_EQ(store.apply(id, JobAction::Cancel, ""), ActionResult::AskWorker);
    pool->cancel_running(id);
    ASSERT_TRUE(ends_as(id, JobState::Canceled));
    EXPECT_LT(fakes["a"]->count(Step::Eject), 1);
}

TEST_F(PoolTest, RestartFinishesJobsLeftRunningFromTheCard) {
    struct Case {
        CardFinding finding;
        int steps_done;
        JobState end;
        int writes;  // cards written after the restart
    };
    const Case cases[] = {
        {CardFinding::HoldsJob, 4, JobState::Completed, 0},
        {CardFinding::Unissued, 3, JobState::Completed, 1},
        {CardFinding::NoCard, 0, JobState::Completed, 1},
        {CardFinding::NoCard, 2, JobState::Completed, 1},    // its card left before the write
        {CardFinding::UnissuedOther, 3, JobState::Held, 0},  // its card left mid-write
        {CardFinding::JobCardUnfinished, 3, JobState::Completed, 1},
        {CardFinding::HoldsOther, 4, JobState::Held, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        fakes["a"]->finding = c.finding;
        const int64_t id = submit(job_marked(3));
        ASSERT_TRUE(store.claim_next("a"));
        for (int i = 0; i < c.steps_done; ++i) store.record_step(id, StepRecord{static_cast<Step>(i), "ok", 1, 1});
        start({"a"});
        EXPECT_TRUE(ends_as(id, c.end)) << finding_name(c.finding) << ": " << state_name(state_of(id));
        EXPECT_EQ(fakes["a"]->written.size(), static_cast<size_t>(c.writes)) << finding_name(c.finding);
        pool->stop();
        pool.reset();
    }
}

TEST_F(PoolTest, ResetRunsOnTheUnitAndRefusesWhileBusy) {
    fakes["a"]->step_time = std::chrono::milliseconds(50);
    start({"a"});
    EXPECT_EQ(pool->reset("nope"), UnitPool::ResetAnswer::NotFound);
    const int64_t id = submit(job_marked(1));
    ASSERT_TRUE(eventually([&] { return pool->unit("a")->job != 0; }));
    EXPECT_EQ(pool->reset("a"), UnitPool::ResetAnswer::Busy);
    ASSERT_TRUE(ends_as(id, JobState::Completed));
    ASSERT_TRUE(eventually([&] { return pool->reset("a") == UnitPool::ResetAnswer::Started; }));
    EXPECT_TRUE(eventually([&] { return fakes["a"]->resets == 1; }));
}

}  // namespace

namespace {

TEST_F(PoolTest, StopFinishesTheCardUnderWay) {
    fakes["a"]->step_time = std::chrono::milliseconds(30);
    start({"a"});
    const int64_t id = submit(job_marked(1));
    ASSERT_TRUE(eventually([&] { return state_of(id) == JobState::Processing; }));
    pool->stop();
    EXPECT_EQ(state_of(id), JobState::Completed);
    EXPECT_EQ(fakes["a"]->count(Step::Eject), 1);
}

}  // namespace
