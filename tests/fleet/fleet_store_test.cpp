// Stations sharing one database: the schema is made once however many start together, a
// job goes to the station and unit its target names, a job whose card was touched never
// leaves that station's unit, and two stations racing for one job never both get it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "station/store/pg_schema.h"
#include "station/store/retention.h"
#include "tests/station/station_fixture.h"
#include "tests/station/store_engines.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;

class FleetStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.prepare(&why)) << why; }
    std::unique_ptr<PgJobStore> station(const std::string& name) {
        auto s = engine.open_as(name, &why);
        EXPECT_TRUE(s) << why;
        return s;
    }
    std::string why;
    PgEngine engine;
};

TEST_F(FleetStoreTest, StationsStartedTogetherMakeTheSchemaOnce) {
    constexpr int kStations = 6;
    std::vector<std::thread> starts;
    std::atomic<int> opened{0};
    for (int i = 0; i < kStations; ++i)
        starts.emplace_back([&, i] {
            std::string e;
            if (engine.open_as("desk-" + std::to_string(i), &e))
                ++opened;
            else
                ADD_FAILURE() << e;
        });
    for (auto& t : starts) t.join();
    EXPECT_EQ(opened, kStations);
    std::string rows, version;
    ASSERT_TRUE(engine.sql("SELECT count(*) FROM schema_version", &rows));
    ASSERT_TRUE(engine.sql("SELECT version FROM schema_version", &version));
    EXPECT_EQ(rows, "1");
    EXPECT_EQ(version, std::to_string(schema_version_latest()));

    // A database a newer station has migrated is not run by this one.
    ASSERT_TRUE(engine.sql("UPDATE schema_version SET version = version + 1"));
    EXPECT_FALSE(engine.open_as("desk-old", &why));
    EXPECT_NE(why.find("newer"), std::string::npos) << why;
}

// The grants the README gives a station's role are all a station needs to run the queue,
// once the schema's owner has made the schema.
TEST_F(FleetStoreTest, AStationRoleWithOnlyItsGrantsRunsTheQueue) {
    ASSERT_TRUE(station("setup"));  // the owner makes the schema
    for (const char* grant : {
             "CREATE ROLE vorn_station_role LOGIN",
             "REVOKE CREATE ON SCHEMA public FROM PUBLIC",
             "GRANT USAGE ON SCHEMA public TO vorn_station_role",
             "GRANT SELECT, INSERT, UPDATE, DELETE ON jobs, steps TO vorn_station_role",
             "GRANT SELECT, INSERT, UPDATE ON stations TO vorn_station_role",
             "GRANT SELECT ON schema_version TO vorn_station_role",
             "GRANT USAGE ON SEQUENCE jobs_id_seq, steps_seq_seq TO vorn_station_role",
         })
        ASSERT_TRUE(engine.sql(grant) || std::string(grant).rfind("CREATE ROLE", 0) == 0) << grant;
    PgJobStore limited("desk-1");
    ASSERT_TRUE(limited.open(engine.conninfo() + " user=vorn_station_role", "", &why)) << why;
    const int64_t id = add_job(limited, job_marked(1));
    auto got = limited.claim_next("u1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, id);
    EXPECT_TRUE(limited.record_step(id, StepRecord{Step::Feed, "fed", 1, 1}, 5));
    EXPECT_TRUE(limited.finish(id, JobState::Completed, "", {}));
    EXPECT_EQ(limited.apply(id, JobAction::Delete, ""), ActionResult::Done);
    // Retention needs no more than these grants either.
    const int64_t old = add_job(limited, job_marked(2));
    ASSERT_EQ(limited.apply(old, JobAction::Cancel, ""), ActionResult::Done);
    const SweepTally t = sweep_store(limited, Retention{}, now_ms() + 100 * kMsPerDay);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.removed, 1);
}

TEST_F(FleetStoreTest, AJobGoesWhereItsTargetSays) {
    auto d1 = station("desk-1"), d2 = station("desk-2");
    ASSERT_TRUE(d1 && d2);
    struct Case {
        const char* target;
        const char* wrong_station;  // never takes it
        const char* wrong_unit;     // of the right station; nullptr: any unit fits
        const char* takes_station;
        const char* takes_unit;
    };
    const Case cases[] = {
        {"desk-2", "desk-1", nullptr, "desk-2", "u1"},
        {"desk-2/u2", "desk-1", "u1", "desk-2", "u2"},
        {"desk-1/u1", "desk-2", "u2", "desk-1", "u1"},
    };
    auto of = [&](const std::string& n) -> PgJobStore& { return n == "desk-1" ? *d1 : *d2; };
    for (const Case& c : cases) {
        const int64_t id = add_job(*d1, job_marked(1, c.target));
        EXPECT_FALSE(of(c.wrong_station).claim_next("u1")) << c.target;
        EXPECT_FALSE(of(c.wrong_station).claim_next("u2")) << c.target;
        if (c.wrong_unit) {
            EXPECT_FALSE(of(c.takes_station).claim_next(c.wrong_unit)) << c.target;
        }
        auto got = of(c.takes_station).claim_next(c.takes_unit);
        ASSERT_TRUE(got) << c.target;
        EXPECT_EQ(got->id, id);
        EXPECT_EQ(got->unit, c.takes_unit);
        EXPECT_EQ(of(c.takes_station).get(id)->station, c.takes_station);
        ASSERT_TRUE(of(c.takes_station).finish(id, JobState::Completed, "", {}));
    }
    // No target: the first idle unit of any station.
    const int64_t any = add_job(*d2, job_marked(2));
    auto got = d1->claim_next("u9");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, any);
}

// The card of a touched job is physically in one unit of one station: a unit of the same
// name on another station must not write the job onto a second card.
TEST_F(FleetStoreTest, ATouchedJobNeverLeavesItsStationAndUnit) {
    auto d1 = station("desk-1"), d2 = station("desk-2");
    ASSERT_TRUE(d1 && d2);
    const int64_t touched = add_job(*d1, job_marked(1));
    ASSERT_TRUE(d1->claim_next("u1"));
    ASSERT_TRUE(d1->record_step(touched, StepRecord{Step::Feed, "fed", 5, 1}, 0xC0FFEE));
    ASSERT_TRUE(d1->set_state(touched, JobState::Held, "unit lost"));
    ASSERT_EQ(d2->apply(touched, JobAction::Release, ""), ActionResult::Done);  // from any station's API
    EXPECT_FALSE(d2->claim_next("u1"));
    EXPECT_FALSE(d1->claim_next("u2"));
    auto back = d1->claim_next("u1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, touched);
    EXPECT_EQ(back->card.serial, 0xC0FFEEu);

    // One that never reached a card is anyone's once released.
    const int64_t untouched = add_job(*d1, job_marked(2));
    ASSERT_TRUE(d1->claim_next("u2"));
    ASSERT_TRUE(d1->set_state(untouched, JobState::Pending, "its unit went away before feeding"));
    auto moved = d2->claim_next("u1");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, untouched);
}

// Holds threads until all of them arrive, round after round.
class Barrier {
public:
    explicit Barrier(int n) : n_(n) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mu_);
        const int gen = gen_;
        if (++count_ == n_) {
            count_ = 0;
            ++gen_;
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return gen_ != gen; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const int n_;
    int count_ = 0, gen_ = 0;
};

// Two stations with an idle unit each claim the same job at the same moment, round after
// round; the winner's issuer finishes it at once. Only the claim's lock keeps both from
// taking it. Each round's job targets a unit name of its own that both stations have, so
// that exactly one job fits both claims.
TEST_F(FleetStoreTest, TwoStationsRacingForOneJobNeverBothGetIt) {
    constexpr int kRounds = 10000;
    auto submitter = station("office");
    std::unique_ptr<PgJobStore> racers[2] = {station("desk-1"), station("desk-2")};
    ASSERT_TRUE(submitter && racers[0] && racers[1]);
    const int64_t model = add_job(*submitter, job_marked(1, "none"));
    ASSERT_TRUE(
        engine.sql("INSERT INTO jobs(target, state, content, content_sum, picture, picture_sum, policy, created)"
                   " SELECT 'r' || g, 'pending', content, content_sum, picture, picture_sum, policy, created"
                   " FROM jobs, generate_series(0, " +
                   std::to_string(kRounds - 1) + ") g WHERE id = " + std::to_string(model)));
    Barrier start(3), done(3);
    int64_t got[2][kRounds] = {};
    auto racer = [&](int me) {
        for (int r = 0; r < kRounds; ++r) {
            start.arrive_and_wait();
            if (auto j = racers[me]->claim_next("r" + std::to_string(r))) {
                got[me][r] = j->id;
                racers[me]->finish(j->id, JobState::Completed, "", {});
            }
            done.arrive_and_wait();
        }
    };
    std::thread a(racer, 0), b(racer, 1);
    for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        done.arrive_and_wait();
    }
    a.join();
    b.join();
    int both = 0, none = 0, wins[2] = {0, 0};
    for (int r = 0; r < kRounds; ++r) {
        both += got[0][r] && got[1][r];
        none += !got[0][r] && !got[1][r];
        wins[0] += got[0][r] != 0;
        wins[1] += got[1][r] != 0;
    }
    EXPECT_EQ(both, 0);
    EXPECT_EQ(none, 0);
    // Both really raced: each won some rounds.
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
    EXPECT_EQ(submitter->in_state(JobState::Completed).size(), static_cast<size_t>(kRounds));
}

// Every station of a fleet sweeps on its own timer, so two may at once: each ended job is
// dropped or removed once, neither waits for the other's rows, and neither fails.
TEST_F(FleetStoreTest, StationsSweepingAtOnceShareTheWork) {
    constexpr int kJobs = 60;
    auto one = station("desk-1"), two = station("desk-2");
    ASSERT_TRUE(one && two);
    for (int i = 0; i < kJobs; ++i) {
        const int64_t id = add_job(*one, job_marked(static_cast<uint8_t>(i)));
        ASSERT_EQ(one->apply(id, JobAction::Cancel, ""), ActionResult::Done);
        // Half of them past the jobs' time, the other half only past the images'.
        ASSERT_TRUE(engine.end_at(id, now_ms() - (i % 2 ? 100 : 10) * kMsPerDay));
    }
    SweepTally tallies[2];
    std::thread a([&] { tallies[0] = sweep_store(*one, Retention{}, now_ms(), 3); });
    std::thread b([&] { tallies[1] = sweep_store(*two, Retention{}, now_ms(), 3); });
    a.join();
    b.join();
    EXPECT_TRUE(tallies[0].ok && tallies[1].ok);
    EXPECT_EQ(tallies[0].removed + tallies[1].removed, kJobs / 2);
    EXPECT_EQ(tallies[0].dropped + tallies[1].dropped, kJobs / 2);
    EXPECT_EQ(one->list({}).size(), static_cast<size_t>(kJobs / 2));
}

}  // namespace
