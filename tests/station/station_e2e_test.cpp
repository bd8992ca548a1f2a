// The station as shipped, against the simulated unit and its daemon: a job submitted
// over HTTP ends as a card in the deck holding its content, with its picture printed;
// and a job cut mid-write (the station killed, the unit's power lost, its daemon killed)
// ends completed on the card it was writing, written once, with no operator's help.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "api_fixture.h"
#include "tests/support/child_process.h"

namespace {

using namespace vorntest;
using nlohmann::json;

constexpr int kCardMs = 180000;           // a card on a loaded machine, with room
constexpr int kPowerLossMs = 5000;        // longer than one command's answer wait
constexpr int kLongPowerLossMs = 600000;  // past the daemon's retries; ended early by power-on
constexpr size_t kCounterBytes = 2;       // one card counter word

class StationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("station-e2e");
        key = unique_shm_key(15);
        remove_segment(key);
        ASSERT_TRUE(sim.start({bin_path("sim/vornsim"), "--deck", dir + "/deck", "--out", dir + "/printed", "--link",
                               dir + "/tty", "--cards", "3", "--control", dir + "/control"}));
        for (int i = 0; i < 200 && access((dir + "/tty").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        start_daemon();
        std::ofstream(dir + "/station.json")
            << json{{"port", 0},
                    {"state_dir", dir + "/state"},
                    {"units",
                     {{{"name", "u1"}, {"key", key}, {"pid_file", dir + "/vornd.pid"}, {"lock_file", dir + "/lock"}}}}}
                   .dump();
        start_station();
    }
    void TearDown() override {
        station.kill_now();
        daemon.kill_now();
        sim.kill_now();
        remove_segment(key);
    }
    void start_daemon() {
        daemon.kill_now();
        ::unlink((dir + "/vornd.pid").c_str());  // a killed daemon leaves it; the next one would refuse
        ASSERT_TRUE(daemon.start({bin_path("vorndaemon"), "--device", dir + "/tty", "--shm-key", std::to_string(key),
                                  "--pid-file", dir + "/vornd.pid"}));
        ASSERT_TRUE(daemon.wait_for_err("RPS1=", 5000, 2)) << daemon.err();
    }
    void start_station() {
        station.kill_now();
        ASSERT_TRUE(station.start({bin_path("station/vornstation"), "--config", dir + "/station.json"}));
        ASSERT_TRUE(station.wait_for_err("page at", 5000)) << station.err();
        const std::string err = station.err();
        const size_t at = err.rfind(':', err.find("/\n", err.find("page at")));
        port = std::stoi(err.substr(at + 1));
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    json job(int64_t id) {
        auto r = client->Get(("/api/jobs/" + std::to_string(id)).c_str());
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    bool wait_job(int64_t id, const std::function<bool(const json&)>& pred) {
        return vornstation_test::eventually([&] { return pred(job(id)); }, kCardMs);
    }
    // The deck's cards whose data area starts with `record`, by file name.
    std::vector<std::string> cards_with(const std::string& record) {
        std::vector<std::string> names;
        DIR* d = opendir((dir + "/deck").c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            const std::string card = read_file(dir + "/deck/" + e->d_name);
            if (card.size() == vornclient::kCardSize &&
                card.compare(vornclient::kCardDataStart, record.size(), record) == 0)
                names.push_back(e->d_name);
        }
        if (d) closedir(d);
        return names;
    }
    int cards_holding(const std::string& record) { return static_cast<int>(cards_with(record).size()); }
    // Waits until the write of `record` is under way on a card: its data is there and the
    // card's first two counters still differ (the write is not closed). The card's file.
    std::string wait_mid_write(const std::string& record) {
        std::string found;
        vornstation_test::eventually(
            [&] {
                for (const std::string& name : cards_with(record)) {
                    const std::string card = read_file(dir + "/deck/" + name);
                    if (card.size() == vornclient::kCardSize &&
                        card.compare(vornclient::kCountersOffset, kCounterBytes, card,
                                     vornclient::kCountersOffset + kCounterBytes, kCounterBytes) != 0)
                        found = name;
                }
                return !found.empty();
            },
            kCardMs);
        return found;
    }
    // Submits a job of `record` without a picture and waits until its write is under way;
    // the file of the card it is written on.
    std::string submit_until_mid_write(const std::string& record, int64_t* id) {
        *id = submit(record, false);
        return wait_mid_write(record);
    }
    // The job in the unit was cut mid-write: it must end completed on that same card,
    // and no other card may hold its content. Held is no end: a held job whose unit is
    // back goes on by itself.
    void expect_finished_on(int64_t id, const std::string& record, const std::string& card_file) {
        ASSERT_TRUE(wait_job(id, [](const json& j) {
            return j["state"] == "completed" || j["state"] == "failed" || j["state"] == "canceled";
        })) << job(id).dump();
        const json j = job(id);
        EXPECT_EQ(j["state"], "completed") << j.dump();
        EXPECT_EQ(cards_with(record), std::vector<std::string>{card_file});
        char serial_file[32];
        std::snprintf(serial_file, sizeof serial_file, "card-%08x.bin", j["card"]["serial"].get<uint32_t>());
        EXPECT_EQ(card_file, serial_file) << j.dump();
    }
    int64_t submit(const std::string& record, bool picture) {
        json body = {{"holder", {{"tag", "HLD00042"}, {"generation", 1}, {"record", record}}}};
        if (picture) body["picture"] = vornstation_test::b64(vornstation_test::pbm(400, 556));
        auto r = client->Post("/api/jobs", body.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
        return r ? json::parse(r->body)["id"].get<int64_t>() : 0;
    }

    std::string dir;
    int key = 0, port = 0;
    ChildProcess sim, daemon, station;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(StationE2E, JobSubmittedOverHttpEndsAsTheCardInTheDeck) {
    const int64_t id = submit("NAME=ADA EXAMPLE;ID=42;", true);
    ASSERT_TRUE(wait_job(id, [](const json& j) { return j["state"] != "pending" && j["state"] != "processing"; }));
    const json j = job(id);
    ASSERT_EQ(j["state"], "completed") << j.dump();
    EXPECT_EQ(j["steps"].size(), 7u);
    EXPECT_NE(j["card"]["serial"], 0);
    EXPECT_EQ(cards_holding("NAME=ADA EXAMPLE;ID=42;"), 1);
    DIR* printed = opendir((dir + "/printed").c_str());
    int pictures = 0;
    while (dirent* e = printed ? readdir(printed) : nullptr) pictures += e->d_name[0] != '.';
    if (printed) closedir(printed);
    EXPECT_EQ(pictures, 1);
}

TEST_F(StationE2E, StationKilledMidWriteFinishesTheJobAfterRestart) {
    const std::string record = "NAME=KILLED MID WRITE;";
    int64_t id = 0;
    const std::string card = submit_until_mid_write(record, &id);
    ASSERT_FALSE(card.empty()) << job(id).dump();
    start_station();  // kill -9 and start again
    expect_finished_on(id, record, card);
}

TEST_F(StationE2E, UnitPowerLostMidWriteFinishesTheJobOnceItIsBack) {
    const std::string record = "NAME=POWER LOST MID WRITE;";
    int64_t id = 0;
    const std::string card = submit_until_mid_write(record, &id);
    ASSERT_FALSE(card.empty()) << job(id).dump();
    ASSERT_EQ(sim_control(dir + "/control", "power-off " + std::to_string(kPowerLossMs)), "ok\n");
    expect_finished_on(id, record, card);
}

// The unit answers again once its daemon is back: the job goes on on its card by itself.
TEST_F(StationE2E, JobCutWhenItsDaemonDiedMidWriteFinishesOnItsCardByItself) {
    const std::string record = "NAME=HELD MID WRITE;";
    int64_t id = 0;
    const std::string card = submit_until_mid_write(record, &id);
    ASSERT_FALSE(card.empty()) << job(id).dump();
    start_daemon();  // kill -9 and start again
    expect_finished_on(id, record, card);
}

// A power loss longer than the daemon's retries: the unit is lost and the job held,
// waiting for it; powered on again, the job completes on its own card with no release.
TEST_F(StationE2E, JobHeldWhileItsUnitIsPoweredOffCompletesOnItsCardWhenItIsBack) {
    const std::string record = "NAME=UNIT LOST MID WRITE;";
    int64_t id = 0;
    const std::string card = submit_until_mid_write(record, &id);
    ASSERT_FALSE(card.empty()) << job(id).dump();
    ASSERT_EQ(sim_control(dir + "/control", "power-off " + std::to_string(kLongPowerLossMs)), "ok\n");
    ASSERT_TRUE(wait_job(id, [](const json& j) { return j["state"] == "held"; })) << job(id).dump();
    EXPECT_EQ(job(id)["hold"]["cause"], "unit-lost") << job(id).dump();
    ASSERT_EQ(sim_control(dir + "/control", "power-on"), "ok\n");
    expect_finished_on(id, record, card);
}

}  // namespace
