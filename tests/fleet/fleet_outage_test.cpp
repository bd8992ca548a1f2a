// The fleet's database going away under a card: the card's steps and its end are kept
// on the station's disk, no new job starts, and when the database is back the records
// are written in order, once, before the next claim.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "station/fleet/fleet_link.h"
#include "station/http/http_api.h"
#include "tests/station/fake_issuer.h"
#include "tests/station/station_fixture.h"
#include "tests/station/store_engines.h"
#include "tests/support/child_process.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;

class FleetOutage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.prepare(&why)) << why;
        store = engine.open_as("desk-1", &why);
        ASSERT_TRUE(store) << why;
        outbox = vorntest::make_temp_dir("outbox") + "/" + kOutboxFile;
        store->keep_unwritten_in(outbox);
    }
    // One unit, u1, over `unit`, with status rounds every 20 ms.
    std::unique_ptr<UnitPool> pool_of(const std::shared_ptr<FakeUnit>& unit, EventHub& events) {
        return std::make_unique<UnitPool>(
            *store, events, std::vector<UnitConfig>{{"u1", 1, "", ""}},
            [unit](const UnitConfig&) { return std::make_unique<FakeIssuer>(unit); }, std::chrono::milliseconds(20));
    }
    // The job left part-done (content 1) was finished on its card before the next one (2).
    void expect_left_then_next(UnitPool& pool, const FakeUnit& unit, int64_t left, int64_t next) {
        ASSERT_TRUE(eventually(
            [&] {
                const auto j = store->get(next);
                return j && j->state == JobState::Completed;
            },
            10000));
        pool.stop();
        EXPECT_EQ(store->get(left)->state, JobState::Completed) << store->get(left)->reason;
        EXPECT_EQ(unit.written, (std::vector<uint8_t>{1, 2}));
    }

    PgEngine engine;
    std::string why, outbox;
    std::unique_ptr<PgJobStore> store;
};

TEST_F(FleetOutage, ACardUnderWayIsFinishedAndItsRecordsWrittenWhenTheDatabaseIsBack) {
    const int64_t running = add_job(*store, job_marked(1));
    const int64_t next = add_job(*store, job_marked(2));
    ASSERT_TRUE(store->claim_next("u1"));
    ASSERT_TRUE(store->record_step(running, StepRecord{Step::Feed, "fed", 3, 100}, 4242));

    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    EXPECT_TRUE(store->record_step(running, StepRecord{Step::Header, "ok", 4, 200}));
    EXPECT_TRUE(store->record_step(running, StepRecord{Step::Write, "ok", 5, 300}));
    CardFacts card;
    card.serial = 4242;
    EXPECT_TRUE(store->finish(running, JobState::Completed, "", card));
    EXPECT_NE(vorntest::read_file(outbox), "");
    EXPECT_FALSE(store->claim_next("u1"));  // nothing new starts meanwhile

    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    // The kept records go first (the first look may find the old connection gone).
    std::optional<Job> taken;
    ASSERT_TRUE(eventually([&] { return (taken = store->claim_next("u1")).has_value(); }));
    EXPECT_EQ(taken->id, next);
    EXPECT_EQ(vorntest::read_file(outbox), "");
    const auto done = store->get(running);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, JobState::Completed);
    EXPECT_EQ(done->card.serial, 4242u);
    ASSERT_EQ(done->steps.size(), 3u);
    EXPECT_EQ(done->steps[1].step, Step::Header);
    EXPECT_EQ(done->steps[2].step, Step::Write);
}

// Written, and the station stopped before the file was emptied: written again at the
// next start, the records change nothing a second time.
TEST_F(FleetOutage, KeptRecordsWrittenTwiceMeanTheSame) {
    const int64_t id = add_job(*store, job_marked(1));
    ASSERT_TRUE(store->claim_next("u1"));
    ASSERT_TRUE(store->record_step(id, StepRecord{Step::Feed, "fed", 3, 100}, 7));
    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    ASSERT_TRUE(store->record_step(id, StepRecord{Step::Header, "ok", 4, 200}));
    ASSERT_TRUE(store->finish(id, JobState::Completed, "", {}));
    const std::string kept = vorntest::read_file(outbox);
    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    EXPECT_FALSE(store->claim_next("u1"));  // writes the records; no job is left
    std::ofstream(outbox) << kept;          // as if the file had not been emptied
    EXPECT_FALSE(store->claim_next("u1"));
    const auto job = store->get(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->steps.size(), 2u);
    EXPECT_EQ(job->state, JobState::Completed);
}

// A kept record the database refuses once it is back (its job deleted meanwhile at the
// console) is set aside with the reason: the records after it are written, and the
// station takes jobs again.
TEST_F(FleetOutage, AKeptRecordTheDatabaseRefusesIsSetAsideAndHoldsNothingBack) {
    const int64_t deleted = add_job(*store, job_marked(1));
    const int64_t finished = add_job(*store, job_marked(2));
    const int64_t next = add_job(*store, job_marked(3));
    for (const char* unit : {"u1", "u2"}) ASSERT_TRUE(store->claim_next(unit));
    for (int64_t id : {deleted, finished})
        ASSERT_TRUE(store->record_step(id, StepRecord{Step::Feed, "fed", 3, 100}, 7));
    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    ASSERT_TRUE(store->record_step(deleted, StepRecord{Step::Header, "ok", 4, 200}));
    ASSERT_TRUE(store->finish(finished, JobState::Completed, "", {}));
    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    ASSERT_TRUE(engine.sql("DELETE FROM jobs WHERE id = " + std::to_string(deleted)));

    std::optional<Job> taken;
    ASSERT_TRUE(eventually([&] { return (taken = store->claim_next("u3")).has_value(); }));
    EXPECT_EQ(taken->id, next);
    EXPECT_EQ(store->get(finished)->state, JobState::Completed);
    EXPECT_EQ(vorntest::read_file(outbox), "");
    const auto aside = nlohmann::json::parse(vorntest::read_file(outbox + ".refused"), nullptr, false);
    ASSERT_TRUE(aside.is_object());
    EXPECT_EQ(aside["record"].value("id", int64_t{0}), deleted);
    EXPECT_NE(aside.value("refused", "").find("foreign key"), std::string::npos) << aside.dump();
}

// The database lost between a claim and the job's first step record: the job stops
// before its card is touched. A station that takes the job back after the lease then
// issues the only card of it, and this station's kept records, written when it comes
// back, leave that card's job as it is.
TEST_F(FleetOutage, AJobWhoseFeedCannotBeRecordedStopsBeforeItsCardIsTouched) {
    const FleetTimes quick{std::chrono::milliseconds(50), std::chrono::milliseconds(400),
                           std::chrono::milliseconds(500)};
    auto link1 = std::make_unique<FleetLink>("desk-1", quick);
    ASSERT_TRUE(link1->open(engine.conninfo(), "", {"u1"}, &why)) << why;
    auto unit1 = std::make_shared<FakeUnit>(), unit2 = std::make_shared<FakeUnit>();
    std::atomic<bool> stopped{false};
    unit1->before_step = [&](Step s) {
        std::string failed;  // this runs on the pool's thread
        if (s == Step::Feed && !stopped.exchange(true) && !engine.cluster()->stop_server(&failed))
            ADD_FAILURE() << failed;
    };
    const auto units_of = [](std::shared_ptr<FakeUnit> u) {
        return [u](const UnitConfig&) { return std::make_unique<FakeIssuer>(u); };
    };
    EventHub events;
    const int64_t id = add_job(*store, job_marked(7));
    auto pool1 = std::make_unique<UnitPool>(*store, events, std::vector<UnitConfig>{{"u1", 1, "", ""}}, units_of(unit1),
                                            std::chrono::milliseconds(20));
    pool1->start();
    // Its going back to the queue waits on this disk for the database.
    ASSERT_TRUE(eventually([&] { return vorntest::read_file(outbox) != ""; }, 10000));
    pool1->stop();
    pool1.reset();
    link1.reset();  // desk-1 is gone
    EXPECT_EQ(unit1->count(Step::Feed), 1);
    EXPECT_EQ(unit1->count(Step::Header), 0);
    EXPECT_TRUE(unit1->written.empty());

    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    auto desk2 = engine.open_as("desk-2", &why);
    ASSERT_TRUE(desk2) << why;
    UnitPool pool2(*desk2, events, {UnitConfig{"u1", 1, "", ""}}, units_of(unit2), std::chrono::milliseconds(20));
    FleetLink link2("desk-2", quick);
    ASSERT_TRUE(link2.open(engine.conninfo(), "", {"u1"}, &why)) << why;
    link2.start([&](int64_t, const std::string&) { pool2.wake(); }, [&] { pool2.wake(); });
    pool2.start();
    ASSERT_TRUE(eventually([&] { return desk2->get(id)->state == JobState::Completed; }, 20000))
        << desk2->get(id)->reason;
    pool2.stop();
    EXPECT_EQ(desk2->get(id)->station, "desk-2");
    EXPECT_EQ(unit2->written, std::vector<uint8_t>{7});

    auto back = engine.open_as("desk-1", &why);
    ASSERT_TRUE(back) << why;
    back->keep_unwritten_in(outbox);
    EXPECT_FALSE(back->claim_next("u1"));  // writes what desk-1 kept; no job is left
    EXPECT_EQ(vorntest::read_file(outbox), "");
    const auto done = desk2->get(id);
    EXPECT_EQ(done->state, JobState::Completed);
    EXPECT_EQ(done->steps.size(), static_cast<size_t>(kStepCount));
}

// A station killed while the database was away kept the end of one card and the start of
// another on its disk. Started again, it writes them before it says which jobs are its
// own: the ended one is not taken up again, the other is, with every step it kept; and
// while the database cannot answer, it says nothing rather than "none".
TEST_F(FleetOutage, ARestartTakesItsJobsBackByTheRecordsItKept) {
    const int64_t ended = add_job(*store, job_marked(1));
    const int64_t writing = add_job(*store, job_marked(2));
    ASSERT_TRUE(store->claim_next("u1"));
    ASSERT_TRUE(store->claim_next("u2"));
    ASSERT_TRUE(store->record_step(ended, StepRecord{Step::Feed, "fed", 1, 100}, 11));
    ASSERT_TRUE(store->record_step(writing, StepRecord{Step::Feed, "fed", 1, 100}, 12));
    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    for (int s = static_cast<int>(Step::Header); s < kStepCount; ++s)
        ASSERT_TRUE(store->record_step(ended, StepRecord{static_cast<Step>(s), "ok", 1, 200 + s}));
    CardFacts card;
    card.serial = 11;
    ASSERT_TRUE(store->finish(ended, JobState::Completed, "", card));
    ASSERT_TRUE(store->record_step(writing, StepRecord{Step::Header, "ok", 1, 300}));
    ASSERT_TRUE(store->record_step(writing, StepRecord{Step::Interim, "ok", 1, 301}));
    store.reset();  // killed before the database was back

    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    auto again = engine.open_as("desk-1", &why);
    ASSERT_TRUE(again) << why;
    again->keep_unwritten_in(outbox);
    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    EXPECT_FALSE(again->take_back_unfinished());
    EXPECT_NE(vorntest::read_file(outbox), "");

    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    std::optional<std::vector<Job>> back;
    ASSERT_TRUE(eventually([&] { return (back = again->take_back_unfinished()).has_value(); }));
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].id, writing);
    EXPECT_TRUE(write_begun((*back)[0].steps));
    EXPECT_EQ(vorntest::read_file(outbox), "");
    EXPECT_EQ(again->get(ended)->state, JobState::Completed);
    EXPECT_EQ(again->get(ended)->steps.size(), static_cast<size_t>(kStepCount));
}

// Started while the database cannot say which jobs it left part-done, a station's units
// take nothing new: the card of such a job is still in its unit. Once it can, that job
// is taken up first, then the queue.
TEST_F(FleetOutage, UnitsTakeNothingNewBeforeTheJobsLeftPartDoneAreBack) {
    const int64_t left = add_job(*store, job_marked(1));
    ASSERT_TRUE(store->claim_next("u1"));
    ASSERT_TRUE(store->record_step(left, StepRecord{Step::Feed, "fed", 1, 100}, 11));
    const int64_t next = add_job(*store, job_marked(2));
    auto unit = std::make_shared<FakeUnit>();
    unit->finding = CardFinding::Unissued;  // its card, blank still
    EventHub events;
    auto pool = pool_of(unit, events);
    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    pool->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few status rounds
    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    expect_left_then_next(*pool, *unit, left, next);
}

// A unit lost mid-job answers again while the database is away: the job held for it
// waits first in line (it was dropped from the unit's list, and the unit went on to feed
// a new card past the held job's), and finishes on its card once the database is back.
TEST_F(FleetOutage, AJobHeldForItsLostUnitWaitsFirstInLineWhileTheDatabaseIsAway) {
    const int64_t left = add_job(*store, job_marked(1));
    ASSERT_TRUE(store->claim_next("u1"));
    ASSERT_TRUE(store->record_step(left, StepRecord{Step::Feed, "fed", 1, 100}, 11));
    ASSERT_TRUE(store->record_step(left, StepRecord{Step::Header, "ok", 1, 101}));
    ASSERT_TRUE(store->record_step(left, StepRecord{Step::Interim, "ok", 1, 102}));
    ASSERT_TRUE(store->set_state(left, JobState::Held, "its unit was lost", HoldCause::UnitLost));
    const int64_t next = add_job(*store, job_marked(2));
    auto unit = std::make_shared<FakeUnit>();
    unit->state = UnitState{false, false, true, "not answering"};
    unit->finding = CardFinding::Unissued;  // its card, blank still
    EventHub events;
    auto pool = pool_of(unit, events);
    pool->start();
    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    {
        std::lock_guard<std::mutex> l(unit->mu);
        unit->state.alive = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a good many status rounds
    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    expect_left_then_next(*pool, *unit, left, next);
}

// While the database is away, a job request is answered 503 with the reason, in JSON,
// and the units (the station's own) still answer; when it is back, so is the API.
TEST_F(FleetOutage, TheApiSaysTheDatabaseIsAwayAndComesBackWithIt) {
    EventHub events;
    UnitPool pool(*store, events, {}, [](const UnitConfig&) { return nullptr; });
    HttpApi api(*store, pool, events, ApiOptions{});
    httplib::Server server;
    api.install(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);

    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    for (const char* path : {"/api/jobs", "/api/jobs/1", "/api/summary"}) {
        auto r = client.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 503) << path;
        const auto body = nlohmann::json::parse(r->body, nullptr, false);
        EXPECT_EQ(body["error"].value("code", ""), "unavailable") << r->body;
        EXPECT_NE(body["error"].value("message", "").find("database is unreachable"), std::string::npos) << r->body;
    }
    auto units = client.Get("/api/units");
    ASSERT_TRUE(units);
    EXPECT_EQ(units->status, 200);

    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    auto back = client.Get("/api/jobs");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200) << back->body;
    server.stop();
    serving.join();
}

}  // namespace
