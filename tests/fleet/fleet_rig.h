// Stations as shipped on one throwaway database, each over simulated units with their
// daemons: started, killed with SIGKILL and started again over the same state folder,
// asked through their HTTP API, and the cards in every unit's deck read back.
#ifndef VORN_STATION_TESTS_FLEET_RIG_H
#define VORN_STATION_TESTS_FLEET_RIG_H

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "tests/station/api_fixture.h"
#include "tests/station/store_engines.h"
#include "tests/support/child_process.h"

namespace vornstation_test {

// One simulated unit: `sim` serves the deck and the `tty` link under `dir`, and `daemon` drives
// that link using the shared-memory segment `key`, which TearDown removes.
struct FleetUnit {
    std::string name, dir;
    int key = 0;
    vorntest::ChildProcess sim, daemon;
};

// One station process and the units it serves. `port` is read back from the station's stderr on
// every start, so `client` is rebuilt each time; `up` is true from a successful start until
// kill_station.
struct Desk {
    std::string name, dir;
    int port = 0;
    bool up = false;
    std::vector<std::unique_ptr<FleetUnit>> units;
    vorntest::ChildProcess station;
    std::unique_ptr<httplib::Client> client;
};

// A card found in a deck: where it is ("desk/unit") and its serial.
struct DeckCard {
    std::string where;
    uint32_t serial = 0;
};

class FleetRig : public ::testing::Test {
protected:
    // The tty wait lasts at most 200 × 10 ms = 2 s.
    static constexpr int kTtyWaits = 200;
    static constexpr int kTtyWaitMs = 10;
    static constexpr int kDaemonReadyMs = 5000;
    static constexpr int kStationReadyMs = 10000;
    static constexpr int kApiTimeoutS = 10;

    // `stations` stations named desk-1..., each over `units` units u1... with decks of
    // `cards` blank cards.
    void start_fleet(int stations, int units, int cards) {
        std::string why;
        ASSERT_TRUE(db.prepare(&why)) << why;
        for (int i = 0; i < stations; ++i) {
            auto d = std::make_unique<Desk>();
            d->name = "desk-" + std::to_string(i + 1);
            d->dir = vorntest::make_temp_dir("fleet");
            nlohmann::json unit_cfg = nlohmann::json::array();
            for (int u = 0; u < units; ++u) {
                // The key numbers are distinct across the fleet. With 3 units per station,
                // desk-2's u3 gets 20 + 1·3 + 2 = 25, and desk-1's units get 20 to 22.
                d->units.push_back(start_unit("u" + std::to_string(u + 1), d->dir, 20 + i * units + u, cards));
                // start_unit records failures with EXPECT rather than ASSERT, so the loop stops at
                // the first unit that reported one.
                if (HasFailure()) return;
                const FleetUnit& fu = *d->units.back();
                unit_cfg.push_back({{"name", fu.name},
                                    {"key", fu.key},
                                    {"pid_file", fu.dir + "/vornd.pid"},
                                    {"lock_file", fu.dir + "/lock"}});
            }
            // Port 0 lets the station pick a free port. The temporary stream is flushed and closed
            // at the end of this statement, before the station reads the file.
            std::ofstream(d->dir + "/station.json") << nlohmann::json{
                {"port", 0},
                {"state_dir", d->dir + "/state"},
                {"store", db.conninfo()},
                {"station", d->name},
                {"units", unit_cfg}}.dump();
            desks.push_back(std::move(d));
            // The desk is pushed before its station starts, so TearDown still kills its units if
            // the start fails.
            start_station(*desks.back());
            if (HasFatalFailure()) return;
        }
    }
    // Each station is killed before the daemons and sims under it. The segment is removed so a
    // later run can reuse the same key.
    void TearDown() override {
        for (auto& d : desks) {
            d->station.kill_now();
            for (auto& u : d->units) {
                u->daemon.kill_now();
                u->sim.kill_now();
                vorntest::remove_segment(u->key);
            }
        }
    }

    void start_station(Desk& d) {
        // Killing first lets a restart over the same folder replace a still-running station.
        d.station.kill_now();
        ASSERT_TRUE(d.station.start({vorntest::bin_path("station/vornstation"), "--config", d.dir + "/station.json"}));
        ASSERT_TRUE(d.station.wait_for_err("page at", kStationReadyMs)) << d.station.err();
        const std::string err = d.station.err();
        const size_t at = err.rfind(':', err.find("/\n", err.find("page at")));
        d.port = std::stoi(err.substr(at + 1));
        d.client = std::make_unique<httplib::Client>("127.0.0.1", d.port);
        d.client->set_read_timeout(kApiTimeoutS, 0);
        d.up = true;
    }
    void kill_station(Desk& d) {
        d.station.kill_now();
        d.up = false;
    }

    nlohmann::json job(Desk& d, int64_t id) {
        auto r = d.client->Get(("/api/jobs/" + std::to_string(id)).c_str());
        // Parsing without exceptions yields a discarded value for a body that is not JSON; no
        // response at all gives null.
        return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
    }
    bool wait_job(Desk& d, int64_t id, const std::function<bool(const nlohmann::json&)>& pred, int ms) {
        // The job is fetched afresh on each poll until `pred` holds or `ms` runs out.
        return eventually([&] { return pred(job(d, id)); }, ms);
    }
    // Submits a holder with `record`, under `key` when one is given; the new job's id,
    // none when the station did not take it (down, or its database away).
    std::optional<int64_t> try_submit(Desk& d, const std::string& record, const std::string& key = "") {
        // The tag and generation are the same for every submit; only the record tells jobs apart
        // in the decks.
        nlohmann::json body = {{"holder", {{"tag", "HLD00042"}, {"generation", 1}, {"record", record}}}};
        if (!key.empty()) body["key"] = key;
        auto r = d.client->Post("/api/jobs", body.dump(), "application/json");
        if (!r || (r->status != 200 && r->status != 201)) return std::nullopt;
        const auto j = nlohmann::json::parse(r->body, nullptr, false);
        // A body that is not JSON, or has no "id", counts as not taken.
        if (!j.contains("id")) return std::nullopt;
        return j["id"].get<int64_t>();
    }
    int64_t submit(Desk& d, const std::string& record) {
        const auto id = try_submit(d, record);
        EXPECT_TRUE(id) << "the station did not take " << record;
        // When the station refuses, the failure is recorded and 0 is returned, so the test can
        // carry on.
        return id.value_or(0);
    }

    // Every card in every deck whose data area holds a record, by that record (the data
    // up to its first zero byte).
    std::map<std::string, std::vector<DeckCard>> cards_by_record() {
        std::map<std::string, std::vector<DeckCard>> found;
        for (auto& d : desks)
            for (auto& u : d->units) {
                const std::string deck = u->dir + "/deck";
                DIR* dir = opendir(deck.c_str());
                // If the deck folder is missing, `dir` is null and the loop is skipped.
                while (dirent* e = dir ? readdir(dir) : nullptr) {
                    // A card being saved stands beside its file for a moment as "....bin.new".
                    uint32_t serial = 0;
                    int used = 0;
                    // `%n` stores how many characters were matched without adding to the count of
                    // 1. Requiring the name to end there rejects "card-0000002a.bin.new" while
                    // taking "card-0000002a.bin" as serial 0x2a.
                    if (std::sscanf(e->d_name, "card-%8x.bin%n", &serial, &used) != 1 || e->d_name[used] != '\0')
                        continue;
                    const std::string card = vorntest::read_file(deck + "/" + e->d_name);
                    // A file of the wrong size, or with a zero first data byte, is skipped as not
                    // holding a record.
                    if (card.size() != vornclient::kCardSize || card[vornclient::kCardDataStart] == '\0') continue;
                    // If no zero byte follows, `end` is npos and substr takes the rest of the
                    // card.
                    const size_t end = card.find('\0', vornclient::kCardDataStart);
                    found[card.substr(vornclient::kCardDataStart, end - vornclient::kCardDataStart)].push_back(
                        {d->name + "/" + u->name, serial});
                }
                if (dir) closedir(dir);
            }
        return found;
    }
    std::vector<DeckCard> cards_with(const std::string& record) {
        auto all = cards_by_record();
        // Empty when no card holds that record.
        return all.count(record) ? all[record] : std::vector<DeckCard>{};
    }

    PgEngine db;
    std::vector<std::unique_ptr<Desk>> desks;

private:
    std::unique_ptr<FleetUnit> start_unit(const std::string& name, const std::string& desk_dir, int key_n, int cards) {
        auto u = std::make_unique<FleetUnit>();
        u->name = name;
        u->dir = desk_dir + "/" + name;
        u->key = vorntest::unique_shm_key(key_n);
        mkdir(u->dir.c_str(), 0755);
        // Clears a segment left under this key by an earlier run before the daemon starts.
        vorntest::remove_segment(u->key);
        EXPECT_TRUE(u->sim.start({vorntest::bin_path("sim/vornsim"), "--deck", u->dir + "/deck", "--out",
                                  u->dir + "/printed", "--link", u->dir + "/tty", "--cards", std::to_string(cards)}));
        // Waits for the sim to create the tty link, then starts the daemon even if the link never
        // appeared; the ready check below then fails.
        for (int t = 0; t < kTtyWaits && access((u->dir + "/tty").c_str(), F_OK) != 0; ++t)
            std::this_thread::sleep_for(std::chrono::milliseconds(kTtyWaitMs));
        EXPECT_TRUE(u->daemon.start({vorntest::bin_path("vorndaemon"), "--device", u->dir + "/tty", "--shm-key",
                                     std::to_string(u->key), "--pid-file", u->dir + "/vornd.pid"}));
        // "RPS1=" on the daemon's stderr marks it as ready.
        EXPECT_TRUE(u->daemon.wait_for_err("RPS1=", kDaemonReadyMs, 2)) << name << ": " << u->daemon.err();
        return u;
    }
};

}  // namespace vornstation_test

#endif
