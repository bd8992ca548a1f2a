// A station's presence in the fleet: its name is its own while it runs, other stations
// hear of every job change, and a station that stops beating is cleared up after: its
// untouched jobs go back to the queue, its touched ones wait for it, held with where the
// card is, until it comes back.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "station/fleet/fleet_link.h"
#include "tests/station/station_fixture.h"
#include "tests/station/store_engines.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;
using std::chrono::milliseconds;

// Quick enough that a gone station is noticed within a second.
const FleetTimes kQuick{milliseconds(50), milliseconds(400), milliseconds(5000)};

class FleetLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.prepare(&why)) << why;
        ASSERT_TRUE(engine.open(&why)) << why;  // the schema
    }
    std::unique_ptr<FleetLink> link(const std::string& name, std::string* refused = nullptr) {
        auto l = std::make_unique<FleetLink>(name, kQuick);
        std::string e;
        if (!l->open(engine.conninfo(), "", {"u1", "u2"}, &e)) {
            if (refused)
                *refused = e;
            else
                ADD_FAILURE() << e;
            return nullptr;
        }
        return l;
    }
    std::string why;
    PgEngine engine;
};

TEST_F(FleetLinkTest, ASecondProcessOfTheSameNameIsRefusedWhileTheFirstRuns) {
    auto first = link("desk-1");
    ASSERT_TRUE(first);
    std::string refused;
    EXPECT_FALSE(link("desk-1", &refused));
    EXPECT_NE(refused.find("station desk-1 is already running"), std::string::npos) << refused;
    EXPECT_NE(refused.find("pid " + std::to_string(getpid())), std::string::npos) << refused;
    EXPECT_TRUE(link("desk-2"));
    first.reset();  // the process ends: the name is free again
    EXPECT_TRUE(eventually([&] { return link("desk-1", &refused) != nullptr; }));
}

TEST_F(FleetLinkTest, EveryStationHearsOfAJobChangedAnywhere) {
    auto d1 = engine.open_as("desk-1", &why);
    ASSERT_TRUE(d1) << why;
    auto listener = link("desk-2");
    ASSERT_TRUE(listener);
    std::mutex mu;
    std::set<std::pair<int64_t, std::string>> heard;
    listener->start(
        [&](int64_t id, const std::string& by) {
            std::lock_guard<std::mutex> g(mu);
            heard.insert({id, by});
        },
        [] {});
    const int64_t id = add_job(*d1, job_marked(1));
    auto heard_of = [&](int64_t j) {
        std::lock_guard<std::mutex> g(mu);
        return heard.count({j, "desk-1"}) == 1;
    };
    EXPECT_TRUE(eventually([&] { return heard_of(id); }, 2000));
    {
        std::lock_guard<std::mutex> g(mu);
        heard.clear();
    }
    ASSERT_EQ(d1->apply(id, JobAction::Hold, ""), ActionResult::Done);
    EXPECT_TRUE(eventually([&] { return heard_of(id); }, 2000));
}

TEST_F(FleetLinkTest, AGoneStationsJobsAreClearedUpAndItsCardsWaitForIt) {
    auto desk3 = engine.open_as("desk-3", &why);
    auto desk1 = engine.open_as("desk-1", &why);
    ASSERT_TRUE(desk3 && desk1) << why;
    auto gone = link("desk-3");
    ASSERT_TRUE(gone);
    const int64_t untouched = add_job(*desk1, job_marked(1));
    const int64_t touched = add_job(*desk1, job_marked(2));
    ASSERT_TRUE(desk3->claim_next("u1"));
    ASSERT_TRUE(desk3->claim_next("u2"));
    ASSERT_TRUE(desk3->record_step(touched, StepRecord{Step::Feed, "fed", 5, 1}, 77));
    gone.reset();  // no more heartbeats from desk-3

    auto watcher = link("desk-1");
    ASSERT_TRUE(watcher);
    watcher->start([](int64_t, const std::string&) {}, [] {});
    ASSERT_TRUE(eventually([&] { return desk1->get(touched)->state == JobState::Held; }, 5000));
    const Job held = *desk1->get(touched);
    EXPECT_EQ(held.reason, "station desk-3 is gone; its card is in unit u2");
    const Job back = *desk1->get(untouched);
    EXPECT_EQ(back.state, JobState::Pending);
    // The card of the held one is in desk-3's u2: no unit of desk-1 may take it.
    auto taken = desk1->claim_next("u2");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, untouched);
    EXPECT_FALSE(desk1->claim_next("u2"));

    // desk-3 comes back and finishes its card by its restart rule.
    auto again = link("desk-3");
    ASSERT_TRUE(again);
    const auto resumed = desk3->take_back_unfinished();
    ASSERT_TRUE(resumed);
    ASSERT_EQ(resumed->size(), 1u);
    EXPECT_EQ((*resumed)[0].id, touched);
    EXPECT_EQ((*resumed)[0].unit, "u2");
    EXPECT_EQ(desk1->get(touched)->state, JobState::Processing);
}

}  // namespace
