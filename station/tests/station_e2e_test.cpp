// The station as shipped, against the simulated unit and its daemon: a job submitted
// over HTTP ends as a card in the deck holding its content, with its picture printed;
// and a station killed mid-write finishes the job after its restart, writing the card
// once.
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

constexpr int kCardMs = 180000;  // a card on a loaded machine, with room

// Runs the simulator, its daemon and the shipped station as child processes that share one
// temporary directory, so each test starts with a fresh deck.
class StationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("station-e2e");
        key = unique_shm_key(15);
        remove_segment(key);
        // The simulated unit gets a deck of three cards in dir/deck, writes printed pictures into
        // dir/printed and exposes its link at dir/tty.
        ASSERT_TRUE(sim.start({bin_path("sim/vornsim"), "--deck", dir + "/deck", "--out", dir + "/printed", "--link",
                               dir + "/tty", "--cards", "3"}));
        // The daemon opens the link, so this polls for it up to 200 times at 10 ms, about two
        // seconds, then goes on regardless.
        for (int i = 0; i < 200 && access((dir + "/tty").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(daemon.start({bin_path("vorndaemon"), "--device", dir + "/tty", "--shm-key", std::to_string(key),
                                  "--pid-file", dir + "/vornd.pid"}));
        // The daemon writes RPS1= to stderr once it serves; waiting for it keeps the station from
        // starting against a daemon not yet ready.
        ASSERT_TRUE(daemon.wait_for_err("RPS1=", 5000, 2)) << daemon.err();
        // Port 0 leaves the choice of port to the station, and start_station reads the chosen port
        // back from its log.
        std::ofstream(dir + "/station.json")
            << json{{"port", 0},
                    {"state_dir", dir + "/state"},
                    {"units", {{{"name", "u1"}, {"key", key}, {"pid_file", dir + "/vornd.pid"}, {"lock_file", dir + "/lock"}}}}}
                   .dump();
        start_station();
    }
    void TearDown() override {
        station.kill_now();
        daemon.kill_now();
        sim.kill_now();
        remove_segment(key);
    }
    void start_station() {
        // Killing first makes this serve both as the first start and as the kill -9 restart done
        // mid-write.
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
        // No answer gives a null json, and a body that fails to parse gives a discarded value
        // instead of throwing.
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    bool wait_job(int64_t id, const std::function<bool(const json&)>& pred) {
        // Polls the job until the predicate holds or kCardMs has passed.
        return vornstation_test::eventually([&] { return pred(job(id)); }, kCardMs);
    }
    // Cards in the deck whose data area starts with `record`.
    int cards_holding(const std::string& record) {
        int n = 0;
        DIR* d = opendir((dir + "/deck").c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            const std::string card = read_file(dir + "/deck/" + e->d_name);
            // A file counts only if it is exactly a card's size and its data area begins with the
            // record, so files of any other size are skipped.
            n += card.size() == vornclient::kCardSize && card.compare(vornclient::kCardDataStart, record.size(), record) == 0;
        }
        if (d) closedir(d);
        return n;
    }
    int64_t submit(const std::string& record, bool picture) {
        json body = {{"holder", {{"tag", "HLD00042"}, {"generation", 1}, {"record", record}}}};
        // A 400 by 556 PBM, base64 encoded, sent as the job's picture.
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
    // Waits for any end state, so a failed job shows up in the assert below rather than as a
    // timeout.
    ASSERT_TRUE(wait_job(id, [](const json& j) { return j["state"] != "pending" && j["state"] != "processing"; }));
    const json j = job(id);
    ASSERT_EQ(j["state"], "completed") << j.dump();
    // One step record for each issuing step, from feed to eject.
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
    const int64_t id = submit("NAME=KILLED MID WRITE;", false);
    // Once the interim step is recorded, the command now running is the card write.
    ASSERT_TRUE(wait_job(id, [](const json& j) {
        for (const auto& s : j["steps"])
            if (s["step"] == "interim") return true;  // the write is the command now running
        return false;
    }));
    // Gives the write a second to get under way on the unit before the station is killed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    start_station();  // kill -9 and start again
    ASSERT_TRUE(wait_job(id, [](const json& j) { return j["state"] != "processing"; })) << job(id).dump();
    const json j = job(id);
    EXPECT_EQ(j["state"], "completed") << j.dump();
    // Exactly one card holds the record, so the restarted station finished the card it was writing
    // instead of taking a new one.
    EXPECT_EQ(cards_holding("NAME=KILLED MID WRITE;"), 1);
}

}  // namespace
