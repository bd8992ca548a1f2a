// Stations as shipped, each with a simulated unit and its daemon, sharing one database:
// jobs submitted to either station are each issued once, on one card, spread over the
// units of both; a second process with a station's name is refused; and a station killed
// mid-write finishes its card when it is back, while the other never takes that job.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <thread>

#include "api_fixture.h"
#include "store_engines.h"
#include "tests/support/child_process.h"

namespace {

using namespace vorntest;
using nlohmann::json;

constexpr int kCardMs = 180000;  // a card on a loaded machine, with room
constexpr int kStations = 2;
constexpr int kCardsPerDeck = 12;

struct Desk {
    std::string name, dir;
    int key = 0, port = 0;
    ChildProcess sim, daemon, station;
    std::unique_ptr<httplib::Client> client;
};

class FleetE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(db.prepare(&why)) << why;
        for (int i = 0; i < kStations; ++i) {
            auto d = std::make_unique<Desk>();
            d->name = "desk-" + std::to_string(i + 1);
            d->dir = make_temp_dir("fleet-e2e");
            d->key = unique_shm_key(20 + i);
            remove_segment(d->key);
            ASSERT_TRUE(d->sim.start({bin_path("sim/vornsim"), "--deck", d->dir + "/deck", "--out", d->dir + "/printed",
                                      "--link", d->dir + "/tty", "--cards", std::to_string(kCardsPerDeck)}));
            for (int t = 0; t < 200 && access((d->dir + "/tty").c_str(), F_OK) != 0; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(d->daemon.start({bin_path("vorndaemon"), "--device", d->dir + "/tty", "--shm-key",
                                         std::to_string(d->key), "--pid-file", d->dir + "/vornd.pid"}));
            ASSERT_TRUE(d->daemon.wait_for_err("RPS1=", 5000, 2)) << d->daemon.err();
            std::ofstream(d->dir + "/station.json")
                << json{{"port", 0},
                        {"state_dir", d->dir + "/state"},
                        {"store", db.conninfo()},
                        {"station", d->name},
                        {"units",
                         {{{"name", "u1"}, {"key", d->key}, {"pid_file", d->dir + "/vornd.pid"}, {"lock_file", d->dir + "/lock"}}}}}
                       .dump();
            desks.push_back(std::move(d));
            start_station(*desks.back());
        }
    }
    void TearDown() override {
        for (auto& d : desks) {
            d->station.kill_now();
            d->daemon.kill_now();
            d->sim.kill_now();
            remove_segment(d->key);
        }
    }
    void start_station(Desk& d) {
        d.station.kill_now();
        ASSERT_TRUE(d.station.start({bin_path("station/vornstation"), "--config", d.dir + "/station.json"}));
        ASSERT_TRUE(d.station.wait_for_err("page at", 10000)) << d.station.err();
        const std::string err = d.station.err();
        const size_t at = err.rfind(':', err.find("/\n", err.find("page at")));
        d.port = std::stoi(err.substr(at + 1));
        d.client = std::make_unique<httplib::Client>("127.0.0.1", d.port);
    }
    json job(Desk& d, int64_t id) {
        auto r = d.client->Get(("/api/jobs/" + std::to_string(id)).c_str());
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    bool wait_job(Desk& d, int64_t id, const std::function<bool(const json&)>& pred) {
        return vornstation_test::eventually([&] { return pred(job(d, id)); }, kCardMs);
    }
    int64_t submit(Desk& d, const std::string& record) {
        json body = {{"holder", {{"tag", "HLD00042"}, {"generation", 1}, {"record", record}}}};
        auto r = d.client->Post("/api/jobs", body.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
        return r ? json::parse(r->body)["id"].get<int64_t>() : 0;
    }
    // Cards in every desk's deck whose data area starts with `record`: "desk/file".
    std::vector<std::string> cards_with(const std::string& record) {
        std::vector<std::string> found;
        for (auto& d : desks) {
            DIR* dir = opendir((d->dir + "/deck").c_str());
            while (dirent* e = dir ? readdir(dir) : nullptr) {
                // A card being saved stands beside its file for a moment as "....bin.new".
                const std::string name = e->d_name;
                if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
                const std::string card = read_file(d->dir + "/deck/" + name);
                if (card.size() == vornclient::kCardSize &&
                    card.compare(vornclient::kCardDataStart, record.size(), record) == 0)
                    found.push_back(d->name + "/" + e->d_name);
            }
            if (dir) closedir(dir);
        }
        return found;
    }

    vornstation_test::PgEngine db;
    std::vector<std::unique_ptr<Desk>> desks;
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
        ASSERT_TRUE(wait_job(asked, id, [](const json& j) { return j["state"] == "completed" || j["state"] == "failed"; }))
            << job(asked, id).dump();
        EXPECT_EQ(job(asked, id)["state"], "completed") << job(asked, id).dump();
        const auto cards = cards_with(record);
        ASSERT_EQ(cards.size(), 1u) << record;
        // The job names the station whose deck has its card.
        EXPECT_EQ(job(asked, id)["station"], cards[0].substr(0, cards[0].find('/')));
        ++per_deck[cards[0].substr(0, cards[0].find('/'))];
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
    std::vector<std::string> cards;
    ASSERT_TRUE(vornstation_test::eventually([&] { return !(cards = cards_with(record)).empty(); }, kCardMs));
    const std::string where = cards[0].substr(0, cards[0].find('/'));
    Desk& killed = desks[0]->name == where ? *desks[0] : *desks[1];
    Desk& other = &killed == desks[0].get() ? *desks[1] : *desks[0];
    killed.station.kill_now();

    ASSERT_TRUE(wait_job(other, id, [](const json& j) { return j["state"] == "held"; })) << job(other, id).dump();
    EXPECT_EQ(job(other, id)["reason"], "station " + killed.name + " is gone; its card is in unit u1");

    start_station(killed);
    ASSERT_TRUE(wait_job(other, id, [](const json& j) { return j["state"] == "completed" || j["state"] == "failed"; }))
        << job(other, id).dump();
    EXPECT_EQ(job(other, id)["state"], "completed") << job(other, id).dump();
    EXPECT_EQ(job(other, id)["station"], killed.name);
    EXPECT_EQ(cards_with(record), cards);  // on the card it was writing, and no other
}

}  // namespace
