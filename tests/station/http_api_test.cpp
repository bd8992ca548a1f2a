// The API over HTTP against fake units: submissions in both forms, every error a client
// can cause answered with a 4xx and a JSON reason, the operator's actions, the picture,
// the units, the event stream and the bearer token.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "api_fixture.h"
#include "station/http/job_input.h"
#include "station/store/retention.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;
using nlohmann::json;

TEST_F(ApiTest, SubmittedJobRunsAndShowsItsSteps) {
    json j = dump_job(7);
    j["picture"] = b64(pbm(400, 556));
    auto r = post_json("/api/jobs", j);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    const int64_t id = body(r)["id"];
    ASSERT_TRUE(job_ends(id, "completed"));
    const json done = job(id);
    EXPECT_EQ(done["steps"].size(), static_cast<size_t>(kStepCount));
    // The card as it left, the class it came in as apart, the serial in both forms.
    EXPECT_EQ(done["card"]["serial"], 1000);
    EXPECT_EQ(done["card"]["serial_hex"], "000003e8");
    EXPECT_EQ(done["card"]["class"], "issued");
    EXPECT_EQ(done["card"]["class_before"], "blank");
    EXPECT_TRUE(done["has_picture"]);
    auto png = client->Get(("/api/jobs/" + std::to_string(id) + "/picture").c_str());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(png->body.substr(1, 3), "PNG");
}

TEST_F(ApiTest, ResubmissionWithTheSameKeyGivesTheSameJob) {
    auto first = post_json("/api/jobs", dump_job(1, "order-17"));
    auto again = post_json("/api/jobs", dump_job(2, "order-17"));
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->status, 201);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(body(first)["id"], body(again)["id"]);
    ASSERT_TRUE(job_ends(body(first)["id"], "completed"));
    EXPECT_EQ(fakes["a"]->written.size() + fakes["b"]->written.size(), 1u);
}

TEST_F(ApiTest, MultipartWithHolderFieldsAndAPicture) {
    httplib::MultipartFormDataItems items = {{"tag", "HLD00042", "", ""},
                                             {"gen", "3", "", ""},
                                             {"record", "NAME=ADA", "", ""},
                                             {"key", "form-1", "", ""},
                                             {"unit", "b", "", ""},
                                             {"picture", pbm(400, 556), "p.pbm", "image/x-portable-bitmap"},
                                             {"dump", "", "", ""}};
    auto r = client->Post("/api/jobs", items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    const int64_t id = body(r)["id"];
    ASSERT_TRUE(job_ends(id, "completed"));
    EXPECT_EQ(job(id)["unit"], "b");
    auto stored = store.get(id, true);
    ASSERT_TRUE(stored && stored->content.picture);
    // The holder rule written out: tag at byte 64, the generation least significant byte
    // first at 72, the record at 80 and 0x00, a fresh card's byte, after it.
    vornclient::CardDump want{};
    std::memcpy(&want[64], "HLD00042", 8);
    want[72] = 3;
    std::memcpy(&want[80], "NAME=ADA", 8);
    EXPECT_EQ(stored->content.dump, want);
}

TEST_F(ApiTest, ClientMistakesAreFourHundredsWithAReason) {
    std::string dump(vornclient::kCardSize, '\0');
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"not JSON", "{\"dump\":", 400, "JSON"},
        {"not an object", "[1,2]", 400, "object"},
        {"short dump", json{{"dump", b64(dump.substr(1))}}.dump(), 400, "2048"},
        {"bad base64", json{{"dump", "!!!!"}}.dump(), 400, "base64"},
        {"no content", json{{"key", "k"}}.dump(), 400, "no card content"},
        {"dump and holder", json{{"dump", b64(dump)}, {"holder", {{"tag", "X"}}}}.dump(), 400, "not both"},
        {"long tag", json{{"holder", {{"tag", "123456789"}}}}.dump(), 400, "tag"},
        {"unknown holder field", json{{"holder", {{"tag", "X"}, {"recrod", "NAME=ADA"}}}}.dump(), 400, "holder.recrod"},
        {"gen under both names", json{{"holder", {{"tag", "X"}, {"gen", 1}, {"generation", 1}}}}.dump(), 400,
         "not both"},
        {"negative generation", json{{"holder", {{"tag", "X"}, {"generation", -1}}}}.dump(), 400, "generation"},
        {"gen past 16 bits", json{{"holder", {{"tag", "X"}, {"gen", 65536}}}}.dump(), 400, "65535"},
        {"long record", json{{"holder", {{"tag", "X"}, {"record", std::string(1969, 'r')}}}}.dump(), 400, "1968"},
        {"picture not a picture", json{{"dump", b64(dump)}, {"picture", b64("hello")}}.dump(), 400, "picture"},
        {"picture of the wrong size", json{{"dump", b64(dump)}, {"picture", b64(pbm(10, 10))}}.dump(), 400, "400"},
        {"unknown unit", json{{"dump", b64(dump)}, {"unit", "zz"}}.dump(), 400, "zz"},
        {"unknown field", json{{"dump", b64(dump)}, {"colour", 1}}.dump(), 400, "colour"},
        {"bad policy", json{{"dump", b64(dump)}, {"policy", {{"verify", "yes"}}}}.dump(), 400, "verify"},
        {"key with a slash", json{{"dump", b64(dump)}, {"key", "a/b"}}.dump(), 400, "key"},
    };
    for (const Case& c : cases) {
        auto r = client->Post("/api/jobs", c.body, "application/json");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        const json e = body(r);
        EXPECT_NE(e["error"]["message"].get<std::string>().find(c.says), std::string::npos)
            << c.name << ": " << r->body;
    }
    EXPECT_TRUE(store.list({}).empty());  // nothing kept from any of them

    struct Get {
        const char* path;
        int status;
    };
    for (const Get& g :
         {Get{"/api/jobs/99999", 404}, Get{"/api/jobs?state=lost", 400}, Get{"/api/jobs?limit=0", 400},
          Get{"/api/jobs?limit=ten", 400}, Get{"/api/jobs?limit=1001", 400}, Get{"/api/jobs?before=-1", 400},
          Get{"/api/units/zz", 404}, Get{"/nothing", 404}, Get{"/../../etc/passwd", 400},
          Get{"/api/jobs/1/picture", 404}, Get{"/api/units/\xd8\xd8", 404}, Get{"/\xd8", 404}}) {
        auto r = client->Get(g.path);
        ASSERT_TRUE(r) << g.path;
        EXPECT_TRUE(r->status == g.status || (g.status == 400 && r->status == 404)) << g.path << " " << r->status;
        EXPECT_TRUE(body(r).contains("error")) << g.path << ": " << r->body;
    }
}

TEST_F(ApiTest, BodyAboveTheLimitIsRefusedWith413) {
    const std::string big(kMaxBodyBytes + 1, 'x');
    auto r = client->Post("/api/jobs", big, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(body(r)["error"]["code"], "too_large");
}

// Both hoppers empty: nothing runs, the jobs stay pending.
class IdleUnitsTest : public ApiTest {
protected:
    void SetUp() override {
        empty_units = {"a", "b"};
        ApiTest::SetUp();
    }
};

TEST_F(IdleUnitsTest, OperatorActionsAndTheirConflicts) {
    const int64_t id = body(post_json("/api/jobs", dump_job(1)))["id"];
    const auto act = [&](const char* what) {
        return client->Post(("/api/jobs/" + std::to_string(id) + "/" + what).c_str(), "", "application/json");
    };
    struct Step {
        const char* action;
        int status;
        const char* state;  // afterwards
    };
    for (const Step& s : {Step{"release", 409, "pending"}, Step{"hold", 200, "held"}, Step{"hold", 409, "held"},
                          Step{"release", 200, "pending"}, Step{"cancel", 200, "canceled"},
                          Step{"cancel", 409, "canceled"}, Step{"release", 409, "canceled"}}) {
        auto r = act(s.action);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, s.status) << s.action << ": " << r->body;
        EXPECT_EQ(job(id)["state"], s.state) << s.action;
    }
    const int64_t other = body(post_json("/api/jobs", dump_job(2)))["id"];
    auto del = client->Delete(("/api/jobs/" + std::to_string(other)).c_str());
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    EXPECT_EQ(client->Get(("/api/jobs/" + std::to_string(other)).c_str())->status, 404);
}

// The page takes the steps, the actions and the picture size from the station: every
// action it is told of reaches its route, and every action a job lists is among them.
TEST_F(IdleUnitsTest, PageTermsNameTheStepsAndRouteEveryAction) {
    auto r = client->Get("/api/terms");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const json t = body(r);
    EXPECT_EQ(t["steps"], (json{"feed", "header", "interim", "write", "verify", "print", "eject"}));
    EXPECT_EQ(t["picture"], (json{{"width", 400}, {"height", 556}}));
    const int64_t id = body(post_json("/api/jobs", dump_job(1)))["id"];
    ASSERT_EQ(client->Post(("/api/jobs/" + std::to_string(id) + "/hold").c_str(), "", "application/json")->status, 200);
    const json held = job(id);  // kept: a loop over a temporary's member reads freed memory
    for (const json& a : held["actions"]) EXPECT_TRUE(t["actions"].contains(a)) << a;
    // Delete last: it takes the job away from the others.
    std::vector<std::string> names;
    for (const auto& [name, a] : t["actions"].items()) names.push_back(name);
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "delete"; });
    EXPECT_EQ(names.size(), 6u);
    for (const std::string& name : names) {
        const json& a = t["actions"][name];
        EXPECT_FALSE(a["label"].get<std::string>().empty()) << name;
        std::string path = a["path"];
        path.replace(path.find("{id}"), 4, std::to_string(id));
        auto answer =
            a["method"] == "DELETE" ? client->Delete(path.c_str()) : client->Post(path.c_str(), "", "application/json");
        ASSERT_TRUE(answer) << name;
        // Allowed or refused for the job's state, never a path the station does not serve.
        EXPECT_TRUE(answer->status == 200 || answer->status == 409)
            << name << ": " << answer->status << " " << answer->body;
    }
    EXPECT_EQ(client->Get(("/api/jobs/" + std::to_string(id)).c_str())->status, 404) << "deleted by its route";
}

TEST_F(IdleUnitsTest, SummaryCountsTheQueueAndTheDay) {
    std::vector<int64_t> ids;
    for (int m = 1; m <= 3; ++m) ids.push_back(body(post_json("/api/jobs", dump_job(m)))["id"]);
    ASSERT_EQ(client->Post(("/api/jobs/" + std::to_string(ids[0]) + "/hold").c_str(), "", "application/json")->status,
              200);
    ASSERT_TRUE(store.finish(ids[1], JobState::Failed, "bad", {}));
    const json s = body(client->Get("/api/summary"));
    EXPECT_EQ(s["pending"], 1) << s.dump();
    EXPECT_EQ(s["held"], 1);
    EXPECT_EQ(s["processing"], 0);
    EXPECT_EQ(s["completed_today"], 0);
    EXPECT_EQ(s["failed_today"], 1);
    constexpr int64_t kDayMs = 24 * 3600 * 1000;
    EXPECT_LE(s["day_start"].get<int64_t>(), now_ms());
    EXPECT_GT(s["day_start"].get<int64_t>(), now_ms() - kDayMs);
}

// A held job says what it waits for and which actions fit it; a resume of a job whose card
// left is refused with the reason and changes nothing, and failing it is what ends it.
TEST_F(IdleUnitsTest, HeldJobWhoseCardLeftCanOnlyBeFailed) {
    const int64_t id = body(post_json("/api/jobs", dump_job(1)))["id"];
    ASSERT_TRUE(store.claim_next("a"));
    for (Step s : {Step::Feed, Step::Header, Step::Interim, Step::Write})
        store.record_step(id, StepRecord{s, "ok", 1, 1}, s == Step::Header ? 31 : 0);
    const std::string reason = "restart: no card in the unit";
    ASSERT_TRUE(store.set_state(id, JobState::Held, reason, HoldCause::CardLeft));
    const nlohmann::json held = job(id);
    EXPECT_EQ(held["hold"]["cause"], "card-left");
    EXPECT_NE(held["hold"]["waits_for"].get<std::string>().find(kCardRemoved), std::string::npos);
    EXPECT_EQ(held["actions"], (nlohmann::json{"cancel", "fail", "delete"}));
    struct Act {
        const char* action;
        int status;
        const char* says;  // in the error message
    };
    for (const Act& a : {Act{"release", 409, "card removed"}, Act{"new-card", 409, "second"}}) {
        auto r = client->Post(("/api/jobs/" + std::to_string(id) + "/" + a.action).c_str(), "", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, a.status) << a.action;
        EXPECT_NE(body(r)["error"]["message"].get<std::string>().find(a.says), std::string::npos) << r->body;
        EXPECT_EQ(job(id), held) << a.action;
    }
    auto r = client->Post(("/api/jobs/" + std::to_string(id) + "/fail").c_str(), "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(job(id)["state"], "failed");
    EXPECT_EQ(job(id)["reason"], kCardRemoved);
    EXPECT_EQ(client->Post(("/api/jobs/" + std::to_string(id) + "/fail").c_str(), "", "application/json")->status, 409);
}

TEST_F(ApiTest, CancelOfARunningJobIsAcceptedAndEndsIt) {
    fakes["a"]->step_time = std::chrono::milliseconds(100);
    fakes["b"]->step_time = std::chrono::milliseconds(100);
    const int64_t id = body(post_json("/api/jobs", dump_job(1)))["id"];
    ASSERT_TRUE(job_ends(id, "processing"));
    auto r = client->Post(("/api/jobs/" + std::to_string(id) + "/cancel").c_str(), "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    EXPECT_TRUE(job_ends(id, "canceled"));
    EXPECT_EQ(client->Delete(("/api/jobs/" + std::to_string(id)).c_str())->status, 200);
}

class UnitBIdleTest : public ApiTest {
protected:
    void SetUp() override {
        empty_units = {"b"};
        ApiTest::SetUp();
    }
};

TEST_F(UnitBIdleTest, ListsFilterByStateAndUnit) {
    const int64_t on_a = body(post_json("/api/jobs", json{{"dump", dump_job(1)["dump"]}, {"unit", "a"}}))["id"];
    const int64_t on_b = body(post_json("/api/jobs", json{{"dump", dump_job(2)["dump"]}, {"unit", "b"}}))["id"];
    ASSERT_TRUE(job_ends(on_a, "completed"));
    const auto ids = [&](const char* q) {
        std::vector<int64_t> v;
        const json list = body(client->Get(q));
        for (const auto& j : list["jobs"]) v.push_back(j["id"]);
        return v;
    };
    EXPECT_EQ(ids("/api/jobs?state=completed"), std::vector<int64_t>{on_a});
    EXPECT_EQ(ids("/api/jobs?state=pending"), std::vector<int64_t>{on_b});
    EXPECT_EQ(ids("/api/jobs?unit=b"), std::vector<int64_t>{on_b});
    EXPECT_EQ(ids("/api/jobs"), (std::vector<int64_t>{on_b, on_a}));  // newest first
    EXPECT_EQ(ids("/api/jobs?limit=1"), std::vector<int64_t>{on_b});
}

// The list pages newest first: each page names the cursor of the next (null on the last),
// and leaves out the card images a job's own answer carries.
TEST_F(IdleUnitsTest, ListPagesWithACursorWithoutTheCardImages) {
    const auto page = [&](const std::string& q) { return body(client->Get(("/api/jobs" + q).c_str())); };
    const json empty = page("");
    EXPECT_EQ(empty["jobs"], json::array());
    EXPECT_TRUE(empty["next"].is_null());
    const json submitted = dump_job(3);
    const int64_t a = body(post_json("/api/jobs", dump_job(1)))["id"];
    const int64_t b = body(post_json("/api/jobs", dump_job(2)))["id"];
    const int64_t c = body(post_json("/api/jobs", submitted))["id"];
    struct Case {
        std::string query;
        std::vector<int64_t> ids;
        json next;
    };
    const std::string after_b = "&before=" + std::to_string(b);
    const Case cases[] = {
        {"", {c, b, a}, nullptr},
        {"?limit=3", {c, b, a}, nullptr},  // exactly one page
        {"?limit=2", {c, b}, b},
        {"?limit=2" + after_b, {a}, nullptr},  // the last page
        {"?limit=1" + after_b, {a}, nullptr},
        {"?before=" + std::to_string(a), {}, nullptr},
    };
    for (const Case& k : cases) {
        const json p = page(k.query);
        std::vector<int64_t> ids;
        for (const auto& j : p["jobs"]) {
            ids.push_back(j["id"]);
            EXPECT_FALSE(j.contains("dump")) << k.query;
        }
        EXPECT_EQ(ids, k.ids) << k.query;
        EXPECT_EQ(p["next"], k.next) << k.query;
    }
    EXPECT_EQ(job(c)["dump"], submitted["dump"]);
    EXPECT_TRUE(job(c)["images_dropped"].is_null());
    for (const char* bad : {"?before=abc", "?before=0", "?before=-1", "?before=", "?limit=0", "?limit=1001",
                            "?limit=2x", "?limit=99999999999999999999"}) {
        auto r = client->Get((std::string("/api/jobs") + bad).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(body(r)["error"]["code"], "bad_request") << bad;
    }
}

// Once the images' time is up the record stays and says so; once the job's is up it goes.
TEST_F(ApiTest, RetentionDropsTheImagesThenTheJob) {
    json submitted = dump_job(4);
    submitted["picture"] = b64(pbm(400, 556));
    const json answer = body(post_json("/api/jobs", submitted));
    const int64_t id = answer["id"];
    ASSERT_TRUE(job_ends(id, "completed"));
    const std::string picture = "/api/jobs/" + std::to_string(id) + "/picture";
    EXPECT_EQ(client->Get(picture.c_str())->status, 200);
    const int64_t later = now_ms() + 8 * kMsPerDay;
    ASSERT_EQ(sweep_store(store, Retention{}, later).dropped, 1);
    const json j = job(id);
    EXPECT_EQ(j["state"], "completed");
    EXPECT_EQ(j["images_dropped"], later);
    EXPECT_TRUE(j["dump"].is_null());
    EXPECT_FALSE(j["has_picture"]);
    EXPECT_EQ(j["content_sha256"], answer["content_sha256"]);  // what was written stays known
    auto gone = client->Get(picture.c_str());
    EXPECT_EQ(gone->status, 404);
    EXPECT_NE(body(gone)["error"]["message"].get<std::string>().find("dropped"), std::string::npos);
    ASSERT_EQ(sweep_store(store, Retention{}, now_ms() + 91 * kMsPerDay).removed, 1);
    EXPECT_EQ(client->Get(("/api/jobs/" + std::to_string(id)).c_str())->status, 404);
}

TEST_F(ApiTest, UnitsAndTheirReset) {
    const json units = body(client->Get("/api/units"))["units"];
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]["name"], "a");
    auto r = client->Post("/api/units/a/reset", "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    EXPECT_TRUE(eventually([&] { return fakes["a"]->resets == 1; }));
    EXPECT_EQ(client->Post("/api/units/zz/reset", "", "application/json")->status, 404);
}

TEST_F(ApiTest, EventStreamCarriesJobProgressAndUnitChanges) {
    std::string seen;  // the reader thread appends while this one looks: under seen_mu
    std::mutex seen_mu;
    std::atomic<bool> stop{false};
    httplib::Client reader("127.0.0.1", port);
    std::thread t([&] {
        reader.Get("/api/events", [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> l(seen_mu);
            seen.append(data, n);
            return !stop.load();
        });
    });
    ASSERT_TRUE(eventually([&] { return events.readers() == 1; }));
    const int64_t id = body(post_json("/api/jobs", dump_job(1)))["id"];
    ASSERT_TRUE(job_ends(id, "completed"));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(seen_mu);
        return seen.find("\"state\":\"completed\"") != std::string::npos;
    }));
    stop = true;
    events.close_all();
    t.join();
    for (const char* e : {"event: job\n", "event: progress\n", "event: step\n", "event: unit\n"})
        EXPECT_NE(seen.find(e), std::string::npos) << e;
    EXPECT_NE(seen.find("\"step\":\"write\""), std::string::npos);
}

TEST_F(ApiTest, OpenApiDescriptionAndThePageAreServed) {
    auto doc = client->Get("/api/openapi.json");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, 200);
    const json d = body(doc);
    EXPECT_TRUE(d.contains("openapi"));
    for (const char* p : {"/api/jobs", "/api/jobs/{id}/cancel", "/api/units/{name}/reset", "/api/events"})
        EXPECT_TRUE(d["paths"].contains(p)) << p;
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);
}

class TokenTest : public ApiTest {
protected:
    void SetUp() override { start_server(ApiOptions{"s3cret-token-of-the-test"}); }
};

TEST_F(TokenTest, ApiNeedsTheBearerTokenThePageDoesNot) {
    auto none = client->Get("/api/units");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(client->Get("/api/units?access_token=wrong")->status, 401);
    EXPECT_EQ(client->Get("/")->status, 200);
    httplib::Headers h = {{"Authorization", "Bearer s3cret-token-of-the-test"}};
    EXPECT_EQ(client->Get("/api/units", h)->status, 200);
    EXPECT_EQ(client->Get("/api/units", {{"Authorization", "Bearer s3cret-token-of-the-tesT"}})->status, 401);
}

}  // namespace
