// The job store, the same cases on both engines: what is added comes back whole after a
// reopen, a key never makes a second job, damaged content is caught by its checksum, and
// jobs are handed out in submission order to the units they may run on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "station/store/retention.h"
#include "station_fixture.h"
#include "store_engines.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;

class JobStoreTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        engine = make_engine(GetParam());
        ASSERT_TRUE(engine->prepare(&why)) << why;
        reopen();
    }
    int64_t add(Job j) {
        bool created = false;
        EXPECT_TRUE(store->add(&j, &created, &why)) << why;
        return j.id;
    }
    void reopen() {
        store.reset();
        store = engine->open(&why);
        ASSERT_TRUE(store) << why;
    }
    std::string why;
    std::unique_ptr<StoreEngine> engine;
    std::unique_ptr<JobStore> store;
};

// Open files of this process: each connection of the store holds one (its database
// file, or its socket to the server).
size_t open_fds() {
    size_t n = 0;
    for (DIR* d = opendir("/proc/self/fd"); d != nullptr; d = nullptr) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

TEST_P(JobStoreTest, OpenedAgainLetsGoOfTheFirstConnections) {
    const size_t first = open_fds();
    ASSERT_TRUE(engine->open_elsewhere(*store, &why)) << why;
    EXPECT_EQ(open_fds(), first);
    const int64_t id = add(job_marked(3));
    EXPECT_EQ(store->get(id)->id, id);  // the second store is the one in use
}

TEST_P(JobStoreTest, JobComesBackWholeAfterReopen) {
    Job j = job_marked(7, "a", "k-1");
    auto picture = std::make_shared<vornclient::Bitmap>();
    picture->fill(0x5A);
    j.content.picture = picture;
    j.content.policy.verify = false;
    const int64_t id = add(j);
    ASSERT_TRUE(store->record_step(id, StepRecord{Step::Feed, "fed", 12, 99}));
    reopen();
    auto got = store->get(id, true, &why);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(got->content.dump, j.content.dump);
    ASSERT_TRUE(got->content.picture);
    EXPECT_EQ(*got->content.picture, *j.content.picture);
    EXPECT_FALSE(got->content.policy.verify);
    EXPECT_EQ(got->key, "k-1");
    EXPECT_EQ(got->target, "a");
    EXPECT_EQ(got->state, JobState::Pending);
    ASSERT_EQ(got->steps.size(), 1u);
    EXPECT_EQ(got->steps[0].detail, "fed");
}

TEST_P(JobStoreTest, SameKeyReturnsTheFirstJob) {
    Job first = job_marked(1, "", "same"), again = job_marked(2, "", "same");
    bool created = false;
    ASSERT_TRUE(store->add(&first, &created, &why));
    EXPECT_TRUE(created);
    ASSERT_TRUE(store->add(&again, &created, &why));
    EXPECT_FALSE(created);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(store->list({}).size(), 1u);
    // Jobs without a key are never merged.
    add(job_marked(3));
    add(job_marked(4));
    EXPECT_EQ(store->list({}).size(), 3u);
}

TEST_P(JobStoreTest, DamagedContentFailsTheJobInsteadOfIssuingIt) {
    const int64_t bad = add(job_marked(1));
    const int64_t good = add(job_marked(2));
    ASSERT_TRUE(engine->damage_content(bad));
    std::string reason;
    EXPECT_FALSE(store->get(bad, true, &reason));
    EXPECT_NE(reason.find("checksum"), std::string::npos);
    auto next = store->claim_next("a");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, good);
    auto failed = store->get(bad);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, JobState::Failed);
    EXPECT_NE(failed->reason.find("checksum"), std::string::npos);
}

TEST_P(JobStoreTest, ClaimsInSubmissionOrderAndByTarget) {
    const int64_t for_b = add(job_marked(1, "b"));
    const int64_t any1 = add(job_marked(2));
    const int64_t any2 = add(job_marked(3));
    auto a1 = store->claim_next("a"), a2 = store->claim_next("a"), a3 = store->claim_next("a");
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(a1->id, any1);
    EXPECT_EQ(a2->id, any2);
    EXPECT_FALSE(a3);  // the job for b is not a's
    auto b = store->claim_next("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, for_b);
    EXPECT_EQ(b->state, JobState::Processing);
    EXPECT_EQ(store->in_state(JobState::Processing).size(), 3u);
}

// A job released after its unit was lost still has its card in that unit: another
// unit must not take it and write its content on a second card.
TEST_P(JobStoreTest, AReleasedJobWithStepsDoneGoesBackToItsOwnUnitOnly) {
    const int64_t id = add(job_marked(1));
    auto first = store->claim_next("a");
    ASSERT_TRUE(first);
    ASSERT_TRUE(store->record_step(id, StepRecord{Step::Write, "ok", 10, 1}));
    ASSERT_TRUE(store->set_state(id, JobState::Held, "unit lost"));
    ASSERT_EQ(store->apply(id, JobAction::Release, ""), ActionResult::Done);
    EXPECT_FALSE(store->claim_next("b"));
    auto again = store->claim_next("a");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, id);
    EXPECT_FALSE(again->steps.empty());
}

// The list's filters are each engine's own query: state, unit (targeted or run on),
// newest first, and paging backwards.
TEST_P(JobStoreTest, ListsFilterByStateAndUnitNewestFirstInPages) {
    const int64_t a = add(job_marked(1, "a")), b = add(job_marked(2, "b")), any = add(job_marked(3));
    ASSERT_TRUE(store->set_state(b, JobState::Held, "by test"));
    auto ids = [](const std::vector<Job>& v) {
        std::vector<int64_t> out;
        for (const Job& j : v) out.push_back(j.id);
        return out;
    };
    struct Case {
        JobFilter filter;
        std::vector<int64_t> want;
    };
    JobFilter pending, on_b, page, last;
    pending.state = JobState::Pending;
    on_b.unit = "b";
    page.limit = 2;
    last.before_id = b;
    const Case cases[] = {
        {{}, {any, b, a}}, {pending, {any, a}}, {on_b, {b}}, {page, {any, b}}, {last, {a}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(store->list(c.filter)), c.want);
}

TEST_P(JobStoreTest, OperatorActionsFollowTheStateTable) {
    struct Case {
        JobAction action;
        JobState from;
        ActionResult result;
        std::optional<JobState> after;  // nothing: the job is gone
    };
    const Case cases[] = {
        {JobAction::Hold, JobState::Pending, ActionResult::Done, JobState::Held},
        {JobAction::Release, JobState::Held, ActionResult::Done, JobState::Pending},
        {JobAction::Release, JobState::Pending, ActionResult::NotAllowed, JobState::Pending},
        {JobAction::Cancel, JobState::Held, ActionResult::Done, JobState::Canceled},
        {JobAction::Cancel, JobState::Processing, ActionResult::AskWorker, JobState::Processing},
        {JobAction::Cancel, JobState::Completed, ActionResult::NotAllowed, JobState::Completed},
        {JobAction::Hold, JobState::Processing, ActionResult::NotAllowed, JobState::Processing},
        {JobAction::Delete, JobState::Processing, ActionResult::NotAllowed, JobState::Processing},
        {JobAction::Delete, JobState::Pending, ActionResult::Done, std::nullopt},
        {JobAction::Delete, JobState::Failed, ActionResult::Done, std::nullopt},
    };
    for (const Case& c : cases) {
        const int64_t id = add(job_marked(1));
        ASSERT_TRUE(store->set_state(id, c.from, ""));
        EXPECT_EQ(store->apply(id, c.action, "by test"), c.result) << state_name(c.from);
        auto after = store->get(id);
        ASSERT_EQ(after.has_value(), c.after.has_value()) << state_name(c.from);
        if (after) {
            EXPECT_EQ(after->state, *c.after) << state_name(c.from);
        }
    }
    EXPECT_EQ(store->apply(999999, JobAction::Cancel, ""), ActionResult::NotFound);
}

// What a held job may do depends on where its content may be: a job whose card left once
// its write began cannot be resumed nor run on a new card (that would make a second one),
// only failed; a job never written may start over for any unit, once a card was taken for
// it. A job the operator held has no card to fail as removed. Refused: nothing changes.
TEST_P(JobStoreTest, HeldJobActionsFollowWhereItsContentMayBe) {
    struct Case {
        HoldCause cause;
        int steps;  // recorded from the feed on; 3 and more: the write had begun
        JobAction action;
        ActionResult result;
        JobState after;
    };
    const Case cases[] = {
        {HoldCause::CardLeft, 3, JobAction::Release, ActionResult::NotAllowed, JobState::Held},
        {HoldCause::CardLeft, 3, JobAction::NewCard, ActionResult::NotAllowed, JobState::Held},
        {HoldCause::CardLeft, 3, JobAction::Fail, ActionResult::Done, JobState::Failed},
        {HoldCause::Undecided, 3, JobAction::Release, ActionResult::Done, JobState::Pending},
        {HoldCause::Undecided, 2, JobAction::NewCard, ActionResult::Done, JobState::Pending},
        {HoldCause::UnitLost, 3, JobAction::NewCard, ActionResult::NotAllowed, JobState::Held},
        {HoldCause::UnitLost, 2, JobAction::NewCard, ActionResult::Done, JobState::Pending},
        {HoldCause::UnitLost, 3, JobAction::Fail, ActionResult::Done, JobState::Failed},
        {HoldCause::Operator, 0, JobAction::NewCard, ActionResult::NotAllowed, JobState::Held},
        {HoldCause::Operator, 0, JobAction::Fail, ActionResult::NotAllowed, JobState::Held},
        {HoldCause::Operator, 0, JobAction::Release, ActionResult::Done, JobState::Pending},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(hold_cause_name(c.cause)) + " " + action_name(c.action);
        const int64_t id = add(job_marked(1));
        ASSERT_TRUE(store->claim_next("a"));
        for (int i = 0; i < c.steps; ++i)
            store->record_step(id, StepRecord{static_cast<Step>(i), "ok", 1, 1}, i == 1 ? 55 : 0);
        ASSERT_TRUE(store->set_state(id, JobState::Held, "held by test", c.cause));
        EXPECT_EQ(store->apply(id, c.action, kCardRemoved), c.result) << what;
        auto j = store->get(id);
        EXPECT_EQ(j->state, c.after) << what;
        if (c.result == ActionResult::NotAllowed) {
            EXPECT_EQ(j->reason, "held by test") << what;
            EXPECT_EQ(j->hold, c.cause) << what;
        }
        if (c.action == JobAction::NewCard && c.result == ActionResult::Done) {
            // Nothing of its first card is kept: any unit may take it, as a new job.
            EXPECT_TRUE(j->steps.empty()) << what;
            EXPECT_EQ(j->card.serial, 0u) << what;
            auto again = store->claim_next("b");
            ASSERT_TRUE(again) << what;
            EXPECT_EQ(again->id, id);
        } else if (c.steps > 1) {
            EXPECT_EQ(j->card.serial, 55u) << what;
        }
    }
}

// A job held when its unit was lost is taken back only by that unit, once, and only while
// it is held for that; the cause survives a reopen.
TEST_P(JobStoreTest, AJobHeldForItsLostUnitIsTakenBackByThatUnitOnly) {
    const int64_t id = add(job_marked(1));
    ASSERT_TRUE(store->claim_next("a"));
    ASSERT_TRUE(store->set_state(id, JobState::Held, "unit lost", HoldCause::UnitLost));
    reopen();
    EXPECT_EQ(store->get(id)->hold, HoldCause::UnitLost);
    EXPECT_FALSE(store->take_held(id, "b"));
    EXPECT_TRUE(store->take_held(id, "a"));
    EXPECT_EQ(store->get(id)->state, JobState::Processing);
    EXPECT_FALSE(store->take_held(id, "a"));
    const int64_t operators = add(job_marked(2));
    ASSERT_EQ(store->apply(operators, JobAction::Hold, ""), ActionResult::Done);
    EXPECT_EQ(store->get(operators)->hold, HoldCause::Operator);
    EXPECT_FALSE(store->take_held(operators, ""));
}

// A store written before holds kept their cause opens, and its held jobs wait for the
// operator as they did.
TEST_P(JobStoreTest, AStoreFromBeforeHoldCausesOpensWithItsHeldJobsUndecided) {
    const int64_t id = add(job_marked(1));
    ASSERT_TRUE(store->set_state(id, JobState::Held, "unit lost", HoldCause::UnitLost));
    store.reset();
    ASSERT_TRUE(engine->forget_hold_causes());
    reopen();
    auto j = store->get(id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->state, JobState::Held);
    EXPECT_EQ(j->hold, HoldCause::Undecided);
    EXPECT_FALSE(store->take_held(id, ""));
}

// The queue's summary: what waits now, and what ended from a given time on.
TEST_P(JobStoreTest, CountsTheQueueAndTheJobsEndedSinceATime) {
    const int64_t before = now_ms();
    std::vector<int64_t> ids;
    for (uint8_t m = 1; m <= 6; ++m) ids.push_back(add(job_marked(m)));
    ASSERT_TRUE(store->claim_next("a"));  // ids[0] processing
    ASSERT_EQ(store->apply(ids[1], JobAction::Hold, ""), ActionResult::Done);
    ASSERT_TRUE(store->finish(ids[2], JobState::Completed, "", {}));
    ASSERT_TRUE(store->finish(ids[3], JobState::Completed, "", {}));
    ASSERT_TRUE(store->finish(ids[4], JobState::Failed, "bad", {}));
    const JobCounts all = store->count(before);
    EXPECT_EQ(all.pending, 1);
    EXPECT_EQ(all.held, 1);
    EXPECT_EQ(all.processing, 1);
    EXPECT_EQ(all.completed_since, 2);
    EXPECT_EQ(all.failed_since, 1);
    const JobCounts later = store->count(now_ms() + 1000);
    EXPECT_EQ(later.completed_since, 0);
    EXPECT_EQ(later.failed_since, 0);
    EXPECT_EQ(later.pending, 1);
}

// Ended jobs around both limits (images 7 days, records 90), and jobs still in the queue
// however old: one sweep, in batches smaller than the work, at a set "now".
TEST_P(JobStoreTest, RetentionSweepDropsImagesThenRemovesJobsByAge) {
    constexpr int64_t kDay = kMsPerDay;
    const int64_t now = now_ms() + 1000 * kDay;  // the clock the sweep is given
    enum class Left { All, Record, Nothing };
    struct Case {
        JobState state;
        int64_t age_ms;
        Left left;
    };
    const Case cases[] = {
        {JobState::Completed, 7 * kDay - 1, Left::All},
        {JobState::Completed, 7 * kDay, Left::All},  // exactly at the limit: kept
        {JobState::Completed, 7 * kDay + 1, Left::Record},
        {JobState::Failed, 8 * kDay, Left::Record},
        {JobState::Canceled, 90 * kDay, Left::Record},
        {JobState::Completed, 90 * kDay + 1, Left::Nothing},
        {JobState::Failed, 400 * kDay, Left::Nothing},
        {JobState::Canceled, 91 * kDay, Left::Nothing},
        // Not ended: never touched, whatever their dates say.
        {JobState::Pending, 400 * kDay, Left::All},
        {JobState::Held, 400 * kDay, Left::All},
        {JobState::Processing, 400 * kDay, Left::All},
    };
    auto picture = std::make_shared<vornclient::Bitmap>();
    picture->fill(0x3C);
    std::vector<int64_t> ids;
    for (const Case& c : cases) {
        Job j = job_marked(static_cast<uint8_t>(ids.size() + 1));
        j.content.picture = picture;
        const int64_t id = add(j);
        ASSERT_TRUE(store->record_step(id, StepRecord{Step::Feed, "fed", 1, 1}));
        if (c.state != JobState::Pending) {
            ASSERT_TRUE(store->set_state(id, c.state, "by test"));
        }
        ASSERT_TRUE(engine->end_at(id, now - c.age_ms));
        ids.push_back(id);
    }
    const SweepTally t = sweep_store(*store, Retention{}, now, 2);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.removed, 3);
    EXPECT_EQ(t.dropped, 3);
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        auto got = store->get(ids[i], true, &why);
        if (cases[i].left == Left::Nothing) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got) << why;
        EXPECT_EQ(got->steps.size(), 1u);
        EXPECT_EQ(got->state, cases[i].state);
        EXPECT_FALSE(got->content_sum.empty());  // the sums stay as the record of what was written
        if (cases[i].left == Left::All) {
            EXPECT_EQ(got->images_dropped_ms, 0);
            EXPECT_EQ(got->content.dump[vornclient::kCardDataStart], i + 1);
            EXPECT_TRUE(got->content.picture);
        } else {
            EXPECT_EQ(got->images_dropped_ms, now);
            EXPECT_FALSE(got->content.picture);
        }
    }
    // Swept again (by this station or another of a fleet): nothing more to do.
    const SweepTally again = sweep_store(*store, Retention{}, now, 2);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.removed, 0);
    EXPECT_EQ(again.dropped, 0);
    EXPECT_EQ(store->list({}).size(), ids.size() - 3);
}

// The station's timer sweeps at its start, as of its own clock, and stops when told.
TEST_P(JobStoreTest, RetentionTimerSweepsAtStartByItsClock) {
    const int64_t id = add(job_marked(1));
    ASSERT_TRUE(store->finish(id, JobState::Completed, "", {}));
    std::mutex mu;
    std::vector<SweepTally> reports;
    Retention r;
    r.keep_images_days = 0;
    RetentionTimer timer(
        *store, r, [] { return now_ms() + 1; },
        [&](const SweepTally& t) {
            std::lock_guard<std::mutex> lock(mu);
            reports.push_back(t);
        });
    timer.start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        return !reports.empty();
    }));
    timer.stop();
    EXPECT_EQ(reports[0].dropped, 1);
    EXPECT_EQ(reports[0].removed, 0);
    EXPECT_NE(store->get(id)->images_dropped_ms, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, JobStoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
