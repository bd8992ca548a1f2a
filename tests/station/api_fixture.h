// The station's HTTP side in the test process: a store in a temporary folder, fake
// units, and the server on a free loopback port with a client for it.
#ifndef VORN_STATION_TESTS_API_FIXTURE_H
#define VORN_STATION_TESTS_API_FIXTURE_H

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <thread>

#include "fake_issuer.h"
#include "station/http/http_api.h"
#include "station/store/sqlite_job_store.h"
#include "station_fixture.h"
#include "tests/support/test_support.h"

namespace vornstation_test {

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override { start_server(ApiOptions{}); }
    void TearDown() override { stop_server(); }

    void start_server(ApiOptions opt, std::vector<std::string> names = {"a", "b"}) {
        dir = vorntest::make_temp_dir("api");
        ASSERT_TRUE(store.open(dir, &why)) << why;
        std::vector<UnitConfig> cfg;
        for (const auto& n : names) {
            fakes[n] = std::make_shared<FakeUnit>();
            fakes[n]->state.empty = empty_units.count(n) > 0;  // set before the first status round
            cfg.push_back(UnitConfig{n, 1, "", ""});
        }
        pool = std::make_unique<UnitPool>(
            store, events, cfg, [this](const UnitConfig& c) { return std::make_unique<FakeIssuer>(fakes.at(c.name)); },
            std::chrono::milliseconds(20));
        api = std::make_unique<HttpApi>(store, *pool, events, opt);
        api->install(server);
        if (before_listen) before_listen();
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        pool->start();
        thread = std::thread([this] { server.listen_after_bind(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(10, 0);
    }
    void stop_server() {
        events.close_all();
        server.stop();
        if (thread.joinable()) thread.join();
        if (pool) pool->stop();
    }
    static nlohmann::json body(const httplib::Result& r) {
        return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
    }
    httplib::Result post_json(const std::string& path, const nlohmann::json& j) {
        return client->Post(path.c_str(), j.dump(), "application/json");
    }
    nlohmann::json job(int64_t id) { return body(client->Get(("/api/jobs/" + std::to_string(id)).c_str())); }
    bool job_ends(int64_t id, const char* state) {
        return eventually([&] { return job(id)["state"] == state; });
    }

    std::set<std::string> empty_units;    // units whose hopper is empty from the start
    std::function<void()> before_listen;  // more routes on the server, once the API's are in
    std::string dir, why;
    SqliteJobStore store;
    EventHub events;
    std::map<std::string, std::shared_ptr<FakeUnit>> fakes;
    std::unique_ptr<UnitPool> pool;
    std::unique_ptr<HttpApi> api;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::unique_ptr<httplib::Client> client;
};

// Base64 of bytes, for request bodies.
inline std::string b64(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
    }
    if (i + 1 == s.size()) {
        const uint32_t v = uint8_t(s[i]) << 16;
        out += std::string{a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
        out += std::string{a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// A PBM of the given size with a black frame.
inline std::string pbm(int w, int h) {
    std::string s = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    const int row = (w + 7) / 8;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < row; ++x) s += (y < 4 || y >= h - 4) ? '\xFF' : '\x80';
    return s;
}

// A job of a whole dump, told apart by the first byte of its data area.
inline nlohmann::json dump_job(uint8_t mark, const std::string& key = "") {
    std::string dump(vornclient::kCardSize, '\0');
    dump[vornclient::kCardDataStart] = static_cast<char>(mark);
    nlohmann::json j = {{"dump", b64(dump)}};
    if (!key.empty()) j["key"] = key;
    return j;
}

}  // namespace vornstation_test

#endif
