// The operator's fleet commands on a real database: the station list shows who is up,
// a drained station finishes its card and takes nothing new, and only a job that never
// reached a card may be moved, with a refusal that says where the card is.
#include <gtest/gtest.h>

#include <cstdio>

#include "station/fleet/fleet_admin.h"
#include "station/fleet/fleet_link.h"
#include "tests/station/station_fixture.h"
#include "tests/station/store_engines.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;

// desk-1 and desk-2 are job stores on one database whose schema the admin connection creates. Only
// desk-1 has a FleetLink, with units u1 and u2, which is what "stations" lists as up.
class FleetAdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.prepare(&why)) << why;
        ASSERT_TRUE(admin.open(engine.conninfo(), "", &why)) << why;
        ASSERT_TRUE(command({"schema"})) << why;
        d1 = engine.open_as("desk-1", &why);
        d2 = engine.open_as("desk-2", &why);
        ASSERT_TRUE(d1 && d2) << why;
        link1 = std::make_unique<FleetLink>("desk-1");
        ASSERT_TRUE(link1->open(engine.conninfo(), "", {"u1", "u2"}, &why)) << why;
    }
    // Runs one command; its printed output in `out`.
    bool command(const std::vector<std::string>& words) {
        char* buf = nullptr;
        size_t n = 0;
        std::FILE* f = open_memstream(&buf, &n);
        why.clear();
        const bool ok = run_fleet_command(admin, words, f, &why);
        // buf and n are valid only after the stream is closed, which flushes it.
        std::fclose(f);
        out.assign(buf, n);
        std::free(buf);
        return ok;
    }
    std::string why, out;
    PgEngine engine;
    PgConn admin;
    std::unique_ptr<PgJobStore> d1, d2;
    std::unique_ptr<FleetLink> link1;
};

TEST_F(FleetAdminTest, StationsAreListedWithTheirState) {
    ASSERT_TRUE(command({"stations"})) << why;
    EXPECT_NE(out.find("desk-1"), std::string::npos) << out;
    EXPECT_NE(out.find(" up "), std::string::npos) << out;
    EXPECT_NE(out.find("u1,u2"), std::string::npos) << out;
    ASSERT_TRUE(command({"drain", "desk-1"})) << why;
    ASSERT_TRUE(command({"stations"})) << why;
    EXPECT_NE(out.find("draining"), std::string::npos) << out;
}

TEST_F(FleetAdminTest, ADrainedStationFinishesItsCardAndTakesNothingNew) {
    // touched is claimed, fed and released back to Pending, so it is pending with a card in
    // desk-1/u1. fresh never reaches a unit.
    const int64_t touched = add_job(*d1, job_marked(1));
    ASSERT_TRUE(d1->claim_next("u1"));
    ASSERT_TRUE(d1->record_step(touched, StepRecord{Step::Feed, "fed", 1, 1}, 9));
    ASSERT_TRUE(d1->set_state(touched, JobState::Pending, "released"));
    const int64_t fresh = add_job(*d1, job_marked(2));
    ASSERT_TRUE(command({"drain", "desk-1"})) << why;
    auto own = d1->claim_next("u1");
    ASSERT_TRUE(own);
    // Draining still hands desk-1 its touched job on u1, the unit with the card, but gives u2
    // nothing new until undrain.
    EXPECT_EQ(own->id, touched);  // its card is in desk-1's u1
    EXPECT_FALSE(d1->claim_next("u2"));
    ASSERT_TRUE(command({"undrain", "desk-1"})) << why;
    auto again = d1->claim_next("u2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, fresh);
}

TEST_F(FleetAdminTest, OnlyAJobThatNeverReachedACardMoves) {
    // A waiting job aimed at desk-1 moves to desk-2/u1: afterwards only d2 can claim it.
    const int64_t waiting = add_job(*d1, job_marked(1, "desk-1"));
    ASSERT_TRUE(command({"move", std::to_string(waiting), "desk-2/u1"})) << why;
    EXPECT_FALSE(d1->claim_next("u1"));
    auto moved = d2->claim_next("u1");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, waiting);

    // touched is fed on u2 and held, so a move is refused with the card's place, desk-1/u2.
    const int64_t touched = add_job(*d1, job_marked(2));
    ASSERT_TRUE(d1->claim_next("u2"));
    ASSERT_TRUE(d1->record_step(touched, StepRecord{Step::Feed, "fed", 1, 1}, 9));
    ASSERT_TRUE(d1->set_state(touched, JobState::Held, "unit lost"));
    struct Case {
        std::vector<std::string> words;
        const char* says;
    };
    // waiting was claimed by d2 above and is now processing, hence its refusal. Each case must
    // fail with why containing its text.
    const Case refused[] = {
        {{"move", std::to_string(touched), "desk-2"}, "has its card in desk-1/u2"},
        {{"move", std::to_string(waiting), "any"}, "is processing; only a pending or held job moves"},
        {{"move", "999999", "any"}, "no job 999999"},
        {{"move", "x", "any"}, "JOB is a job's number"},
        {{"move", "1", "desk 2"}, "TARGET is a station"},
        {{"move", "1"}, "2 argument(s)"},
        {{"drain", "desk-9"}, "no station desk-9"},
        {{"launch"}, "unknown command launch"},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(command(c.words)) << c.words[0];
        EXPECT_NE(why.find(c.says), std::string::npos) << c.words[0] << " -> " << why;
    }
    // The refused move leaves the held job without a target.
    EXPECT_EQ(d1->get(touched)->target, "");
}

}  // namespace
