// Stations as shipped, each with a simulated unit and its daemon, sharing one database:
// jobs submitted to either station are each issued once, on one card, spread over the
// units of both; a second process with a station's name is refused; and a station killed
// mid-write finishes its card when it is back, while the other never takes that job.
#include <gtest/gtest.h>

#include <map>

#include "fleet_rig.h"

namespace {

using namespace vorntest;
using namespace vornstation_test;
using nlohmann::json;

constexpr int kCardMs = 180000;  // a card on a loaded machine, with room
constexpr int kStations = 2;
constexpr int kCardsPerDeck = 12;

std::string station_of(const DeckCard& c) { return c.where.substr(0, c.where.find('/')); }

class FleetE2E : public FleetRig {
protected:
    void SetUp() override { start_fleet(kStations, 1, kCardsPerDeck); }
};

TEST_F(FleetE2E, JobsSubmittedToAnyStationAreIssuedOnceAcrossTheFleet) {
    constexpr int kJobs = 8;
    std::map<int64_t, std::string> records;
    for (int i = 0; i < kJobs; ++i) {
        const std::string record = "NAME=FLEET " + std::to_string(i) + ";";
        records[submit(*desks[i % kStations], record)] = record;
    }
    std::map<std::string, int> per_deck;
    for (const auto& [id, record] : records) {
        // Any station answers for any job: there is one queue.
        Desk& asked = *desks[id % kStations];
        ASSERT_TRUE(wait_job(
            asked, id, [](const json& j) { return j["state"] == "completed" || j["state"] == "failed"; }, kCardMs))
            << job(asked, id).dump();
        EXPECT_EQ(job(asked, id)["state"], "completed") << job(asked, id).dump();
        const auto cards = cards_with(record);
        ASSERT_EQ(cards.size(), 1u) << record;
        // The job names the station whose deck has its card.
        EXPECT_EQ(job(asked, id)["station"], station_of(cards[0]));
        ++per_deck[station_of(cards[0])];
    }
    EXPECT_EQ(per_deck.size(), static_cast<size_t>(kStations)) << "not every unit took a job";
    auto all = desks[0]->client->Get("/api/jobs?state=completed");
    ASSERT_TRUE(all);
    EXPECT_EQ(json::parse(all->body)["jobs"].size(), static_cast<size_t>(kJobs));
}

TEST_F(FleetE2E, ASecondProcessWithAStationsNameIsRefused) {
    ChildProcess twin;
    ASSERT_TRUE(twin.start({bin_path("station/vornstation"), "--config", desks[0]->dir + "/station.json"}));
    EXPECT_EQ(twin.wait_exit(10000), 2);
    EXPECT_NE(twin.err().find("station desk-1 is already running"), std::string::npos) << twin.err();
}

// A station killed while writing a card: once its lease runs out the other station holds
// the job, saying which station and unit have the card, and never takes it; when the
// station is back it takes the job up by itself and finishes it on that same card.
TEST_F(FleetE2E, AStationKilledMidWriteIsHeldForAndFinishesItsCardWhenBack) {
    const std::string record = "NAME=FLEET KILLED MID WRITE;";
    const int64_t id = submit(*desks[0], record);
    std::vector<DeckCard> cards;
    ASSERT_TRUE(eventually([&] { return !(cards = cards_with(record)).empty(); }, kCardMs));
    const std::string where = station_of(cards[0]);
    Desk& killed = desks[0]->name == where ? *desks[0] : *desks[1];
    Desk& other = &killed == desks[0].get() ? *desks[1] : *desks[0];
    kill_station(killed);

    ASSERT_TRUE(wait_job(
        other, id, [](const json& j) { return j["state"] == "held"; }, kCardMs))
        << job(other, id).dump();
    EXPECT_EQ(job(other, id)["reason"], "station " + killed.name + " is gone; its card is in unit u1");

    start_station(killed);
    ASSERT_TRUE(wait_job(
        other, id, [](const json& j) { return j["state"] == "completed" || j["state"] == "failed"; }, kCardMs))
        << job(other, id).dump();
    EXPECT_EQ(job(other, id)["state"], "completed") << job(other, id).dump();
    EXPECT_EQ(job(other, id)["station"], killed.name);
    const auto after = cards_with(record);  // on the card it was writing, and no other
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].serial, cards[0].serial);
}

}  // namespace
