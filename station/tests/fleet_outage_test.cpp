// The fleet's database going away under a card: the card's steps and its end are kept
// on the station's disk, no new job starts, and when the database is back the records
// are written in order, once, before the next claim.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "station/http_api.h"
#include "station_fixture.h"
#include <fstream>

#include "store_engines.h"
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
    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    ASSERT_TRUE(store->record_step(id, StepRecord{Step::Feed, "fed", 3, 100}, 7));
    ASSERT_TRUE(store->finish(id, JobState::Completed, "", {}));
    const std::string kept = vorntest::read_file(outbox);
    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    EXPECT_FALSE(store->claim_next("u1"));  // writes the records; no job is left
    std::ofstream(outbox) << kept;          // as if the file had not been emptied
    EXPECT_FALSE(store->claim_next("u1"));
    const auto job = store->get(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->steps.size(), 1u);
    EXPECT_EQ(job->state, JobState::Completed);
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
    for (const char* path : {"/api/jobs", "/api/jobs/1"}) {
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
