// The fleet seen from any station: stations in this process on one database, each with
// fake units, its API and its event stream, wired as the program wires them. Every
// station lists every unit of the fleet as station/unit, a gone one's as lost; a job may
// target a station, a unit or any, and a target the fleet does not know is refused; and a
// station's event stream carries the job changes made on another, and says when the
// database goes away and comes back.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "station/fleet/fleet_view.h"
#include "station/http/http_api.h"
#include "tests/station/api_fixture.h"
#include "tests/station/fake_issuer.h"
#include "tests/station/station_fixture.h"
#include "tests/station/store_engines.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;
using nlohmann::json;
using std::chrono::milliseconds;

// A gone station is noticed within a second; the fallback look is left to notifications.
const FleetTimes kQuick{milliseconds(50), milliseconds(400), milliseconds(5000)};

struct Station {
    std::string name;
    std::unique_ptr<PgJobStore> store;
    EventHub events;
    std::map<std::string, std::shared_ptr<FakeUnit>> fakes;
    std::unique_ptr<UnitPool> pool;
    std::unique_ptr<FleetLink> link;
    std::unique_ptr<HttpApi> api;
    httplib::Server server;
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
    int port = 0;

    void stop() {
        events.close_all();
        server.stop();
        if (thread.joinable()) thread.join();
        if (link) link->stop();
        if (pool) pool->stop();
        link.reset();
    }
    ~Station() { stop(); }
};

// A reader of a station's event stream on a thread of its own, for as long as it lives.
class StreamReader {
public:
    explicit StreamReader(Station& s) : station_(s), client_("127.0.0.1", s.port) {
        thread_ = std::thread([this] {
            client_.Get("/api/events", [this](const char* data, size_t n) {
                std::lock_guard<std::mutex> l(mu_);
                seen_.append(data, n);
                return true;
            });
        });
        EXPECT_TRUE(eventually([&] { return station_.events.readers() == 1; }));
    }
    ~StreamReader() {
        station_.events.close_all();
        thread_.join();
    }
    std::string seen() {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    bool has(const std::string& text) { return seen().find(text) != std::string::npos; }

private:
    Station& station_;
    httplib::Client client_;
    std::mutex mu_;
    std::string seen_;  // the reader thread appends while the test looks: under mu_
    std::thread thread_;
};

class FleetView : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.prepare(&why)) << why; }

    Station& start(const std::string& name, const std::vector<std::string>& units) {
        auto s = std::make_unique<Station>();
        s->name = name;
        s->store = engine.open_as(name, &why);
        EXPECT_TRUE(s->store) << why;
        std::vector<UnitConfig> cfg;
        for (const auto& u : units) {
            s->fakes[u] = std::make_shared<FakeUnit>();
            cfg.push_back(UnitConfig{u, 1, "", ""});
        }
        Station* raw = s.get();
        s->pool = std::make_unique<UnitPool>(
            *s->store, s->events, cfg,
            [raw](const UnitConfig& c) { return std::make_unique<FakeIssuer>(raw->fakes.at(c.name)); },
            milliseconds(20));
        s->link = std::make_unique<FleetLink>(name, kQuick);
        EXPECT_TRUE(s->link->open(engine.conninfo(), "", units, &why)) << why;
        ApiOptions opt;
        show_fleet(*s->link, *s->pool, s->events, &opt);
        s->api = std::make_unique<HttpApi>(*s->store, *s->pool, s->events, opt);
        s->api->install(s->server);
        const int port = s->port = s->server.bind_to_any_port("127.0.0.1");
        EXPECT_GT(port, 0);
        s->pool->start();
        start_fleet(*s->link, *s->store, s->events, *s->pool);
        s->thread = std::thread([raw] { raw->server.listen_after_bind(); });
        s->client = std::make_unique<httplib::Client>("127.0.0.1", port);
        s->client->set_read_timeout(10, 0);
        stations.push_back(std::move(s));
        return *stations.back();
    }

    static json units_of(Station& s) {
        auto r = s.client->Get("/api/units");
        return r ? json::parse(r->body, nullptr, false)["units"] : json::array();
    }
    // The unit of that fleet name as the station lists it; empty when it does not.
    static json unit_named(Station& s, const std::string& fleet_name) {
        for (const json& u : units_of(s))
            if (u.value("fleet_name", "") == fleet_name) return u;
        return json::object();
    }
    static httplib::Result submit(Station& s, const std::string& target, uint8_t mark) {
        json j = dump_job(mark);
        j["unit"] = target;
        return s.client->Post("/api/jobs", j.dump(), "application/json");
    }
    static json job(Station& s, int64_t id) {
        auto r = s.client->Get(("/api/jobs/" + std::to_string(id)).c_str());
        return r ? json::parse(r->body, nullptr, false) : json();
    }

    PgEngine engine;
    std::string why;
    std::vector<std::unique_ptr<Station>> stations;
};

TEST_F(FleetView, EveryStationListsEveryUnitOfTheFleetAndAGoneOnesAsLost) {
    Station& d1 = start("desk-1", {"a", "b"});
    Station& d2 = start("desk-2", {"c"});
    // Shown once desk-2 has beaten with its unit probed.
    ASSERT_TRUE(eventually([&] { return unit_named(d1, "desk-2/c").value("alive", false); }, 3000))
        << units_of(d1).dump();
    const json mine = units_of(d1);
    ASSERT_EQ(mine.size(), 3u) << mine.dump();
    // The station's own units keep their fields and gain their station's.
    EXPECT_EQ(mine[0]["name"], "a");
    EXPECT_EQ(mine[0]["station"], "desk-1");
    EXPECT_EQ(mine[0]["fleet_name"], "desk-1/a");
    EXPECT_FALSE(mine[0].contains("remote"));
    const json c = unit_named(d1, "desk-2/c");
    EXPECT_EQ(c["name"], "c");
    EXPECT_EQ(c["remote"], true);
    EXPECT_EQ(c["gone"], false);
    EXPECT_TRUE(eventually([&] { return !unit_named(d2, "desk-1/b").empty(); }, 3000));
    // One unit asked for by its fleet name, or by its own name on its own station.
    const std::pair<const char*, const char*> asked[] = {
        {"/api/units/desk-2/c", "desk-2/c"},
        {"/api/units/desk-1/a", "desk-1/a"},
        {"/api/units/a", "desk-1/a"},
        {"/api/units/desk-2%2Fc", "desk-2/c"},
        {"/api/units/c", ""},
        {"/api/units/desk-2/a", ""},
        {"/api/units/desk-9/c", ""},
    };
    for (const auto& [path, fleet_name] : asked) {
        auto r = d1.client->Get(path);
        ASSERT_TRUE(r) << path;
        const json body = json::parse(r->body, nullptr, false);
        EXPECT_EQ(r->status, *fleet_name ? 200 : 404) << path << ": " << r->body;
        if (*fleet_name) {
            EXPECT_EQ(body.value("fleet_name", ""), fleet_name) << path;
        } else {
            EXPECT_TRUE(body.contains("error")) << path;
        }
    }

    d2.stop();  // silent from now on: gone once its lease has run out
    ASSERT_TRUE(eventually([&] { return unit_named(d1, "desk-2/c").value("gone", false); }, 5000));
    const json gone = unit_named(d1, "desk-2/c");
    EXPECT_EQ(gone["alive"], false);
    EXPECT_EQ(gone["ready"], false);
    EXPECT_EQ(gone["why"], "station desk-2 is gone");
    auto one = d1.client->Get("/api/units/desk-2/c");
    ASSERT_TRUE(one);
    EXPECT_EQ(json::parse(one->body, nullptr, false).value("gone", false), true) << one->body;
}

TEST_F(FleetView, AJobTargetsAStationAUnitOrAnyAndAnUnknownTargetIsRefused) {
    Station& d1 = start("desk-1", {"a", "b"});
    start("desk-2", {"c"});
    // A station that is gone still counts: its jobs wait for it.
    ASSERT_TRUE(
        engine.sql("INSERT INTO stations(name, host, pid, units, started, heartbeat, lease_ms, gone, draining)"
                   " VALUES('desk-3', 'h', 1, 'u1,u2', now(), now() - interval '1 hour', 1000, true, true)"));
    ASSERT_TRUE(eventually([&] { return !unit_named(d1, "desk-2/c").empty(); }, 3000));
    struct Case {
        std::string target;
        int status;
        std::string ran_on;  // station/unit that completes it; empty: it waits
    };
    const Case cases[] = {
        {"desk-2", 201, "desk-2/c"},   {"desk-2/c", 201, "desk-2/c"}, {"c", 201, "desk-2/c"},
        {"desk-1/b", 201, "desk-1/b"}, {"desk-1", 201, ""},           {"any", 201, ""},
        {"desk-3/u2", 201, ""},        {"desk-3", 201, ""},           {"desk-9", 400, ""},
        {"desk-9/a", 400, ""},         {"desk-2/a", 400, ""},         {"zz", 400, ""},
        {"desk-2/c/x", 400, ""},
    };
    std::vector<std::pair<int64_t, std::string>> placed;
    uint8_t mark = 1;
    for (const Case& c : cases) {
        auto r = submit(d1, c.target, mark++);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target << ": " << r->body;
        const json b = json::parse(r->body, nullptr, false);
        if (c.status == 400) {
            EXPECT_NE(b["error"]["message"].get<std::string>().find(c.target), std::string::npos) << r->body;
            continue;
        }
        if (!c.ran_on.empty()) placed.push_back({b["id"].get<int64_t>(), c.ran_on});
    }
    for (const auto& [id, where] : placed) {
        ASSERT_TRUE(eventually([&] { return job(d1, id)["state"] == "completed"; })) << job(d1, id).dump();
        const json j = job(d1, id);
        EXPECT_EQ(j["station"].get<std::string>() + "/" + j["unit"].get<std::string>(), where) << j.dump();
    }
    // The gone station's jobs are still pending, for it.
    const json waiting = json::parse(d1.client->Get("/api/jobs?unit=desk-3/u2")->body)["jobs"];
    ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
    EXPECT_EQ(waiting[0]["state"], "pending");
}

TEST_F(FleetView, AStationsEventStreamCarriesJobChangesMadeOnAnother) {
    Station& d1 = start("desk-1", {"a"});
    Station& d2 = start("desk-2", {"c"});
    StreamReader stream(d1);
    auto r = submit(d2, "desk-2/c", 7);
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    const int64_t id = json::parse(r->body)["id"];
    EXPECT_TRUE(eventually([&] {
        const std::string seen = stream.seen();
        const size_t at = seen.find("\"id\":" + std::to_string(id) + ",");
        return at != std::string::npos && seen.find("\"state\":\"completed\"", at) != std::string::npos;
    })) << stream.seen();
    // The other station's unit is on the stream too, from its heartbeat.
    EXPECT_TRUE(eventually([&] { return stream.has("\"fleet_name\":\"desk-2/c\""); })) << stream.seen();
}

// The page hears of the database going away, and of its return, without asking.
TEST_F(FleetView, AStationsEventStreamSaysWhenTheDatabaseGoesAndComesBack) {
    Station& d1 = start("desk-1", {"a"});
    StreamReader stream(d1);
    ASSERT_TRUE(engine.cluster()->stop_server(&why)) << why;
    EXPECT_TRUE(eventually([&] { return stream.has("event: store\ndata: {\"reachable\":false"); }, 5000))
        << stream.seen();
    EXPECT_TRUE(stream.has("the fleet's job database is unreachable")) << stream.seen();
    ASSERT_TRUE(engine.cluster()->start_server(&why)) << why;
    EXPECT_TRUE(eventually([&] { return stream.has("{\"reachable\":true"); }, 10000)) << stream.seen();
}

}  // namespace
