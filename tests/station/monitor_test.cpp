// What an operator's monitoring sees, against fake units: one log line per job event and
// operator action (in logfmt and JSON), the counts behind /metrics, and /healthz and
// /readyz, which need no token while /metrics does.
#include <mutex>

#include "api_fixture.h"
#include "station/http/monitor_routes.h"
#include "station/http/prom_text.h"
#include "station/http/station_metrics.h"
#include "station/job_log.h"

namespace {

using namespace vornstation;
using namespace vornstation_test;
using nlohmann::json;

class MonitorTest : public ApiTest {
protected:
    void SetUp() override {
        events.listen([this](const StationNote& n) {
            std::lock_guard<std::mutex> l(mu);
            notes.push_back(n);
        });
        events.listen(metrics.listener());
        before_listen = [this] { install_monitor_routes(server, store, *pool, events, metrics); };
        ApiOptions o;
        o.token = token();
        o.on_request = [this] { metrics.request_started(); };
        start_server(o);
    }
    virtual std::string token() { return ""; }

    std::vector<StationNote> noted() {
        std::lock_guard<std::mutex> l(mu);
        return notes;
    }
    std::vector<std::string> lines(LogFormat f) {
        std::vector<std::string> out;
        for (const auto& n : noted()) out.push_back(format_note(n, f));
        return out;
    }
    std::string metrics_text() {
        auto r = client->Get("/metrics");
        return r && r->status == 200 ? r->body : "";
    }
    httplib::Result act(int64_t id, const char* what) {
        return client->Post(("/api/jobs/" + std::to_string(id) + "/" + what).c_str(), "", "application/json");
    }

    std::mutex mu;
    std::vector<StationNote> notes;
    StationMetrics metrics;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(MonitorTest, AJobsLifeIsOneLineAnEventInEitherFormat) {
    const int64_t id = body(post_json("/api/jobs", dump_job(1)))["id"];
    ASSERT_TRUE(job_ends(id, "completed"));
    ASSERT_TRUE(eventually([&] { return noted().size() == 1 + kStepCount + 1; })) << noted().size();

    const auto logfmt = lines(LogFormat::Logfmt);
    EXPECT_EQ(logfmt.front(), "event=submitted job=" + std::to_string(id) + " from=127.0.0.1");
    const std::string unit = job(id)["unit"];
    EXPECT_EQ(logfmt.back(), "event=completed job=" + std::to_string(id) + " unit=" + unit);

    const auto jsons = lines(LogFormat::Json);
    std::vector<std::string> steps;
    for (size_t i = 1; i <= kStepCount; ++i) {
        const json j = json::parse(jsons[i]);
        EXPECT_EQ(j["event"], "step_done");
        EXPECT_EQ(j["job"], id) << "a number, not text";
        EXPECT_EQ(j["unit"], unit);
        EXPECT_TRUE(j["ms"].is_number_integer()) << jsons[i];
        steps.push_back(j["step"]);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"feed", "header", "interim", "write", "verify", "print", "eject"}));

    for (const char* sample : {"\nvornstation_cards_issued_total 1\n", "\nvornstation_jobs{state=\"completed\"} 1\n",
                               "\nvornstation_step_seconds_count{step=\"write\"} 1\n",
                               "\nvornstation_http_requests_total{route=\"/api/jobs\",status=\"201\"} 1\n"})
        EXPECT_TRUE(eventually([&] { return has(metrics_text(), sample); })) << sample << metrics_text();
}

TEST_F(MonitorTest, FailuresAndHoldsCarryTheirReasonClassAndStep) {
    struct Case {
        std::optional<Step> fail_at, lose_at;
        const char* state;
        const char* line;    // the job's last log line, past its id
        const char* sample;  // counted in /metrics
    };
    const Case cases[] = {
        {Step::Write, std::nullopt, "failed",
         "event=failed job=%d unit=%s step=write reason=\"write: scripted fault\" class=unit",
         "vornstation_cards_failed_total{class=\"unit\",step=\"write\"} 1\n"},
        {std::nullopt, Step::Verify, "held",
         "event=held job=%d unit=%s step=verify reason=\"verify: scripted fault\" class=unit_lost",
         "vornstation_jobs{state=\"held\"} 1\n"},
    };
    for (const Case& c : cases) {
        for (auto& [name, f] : fakes) {
            std::lock_guard<std::mutex> l(f->mu);
            f->fail_at = c.fail_at;
            f->lose_at = c.lose_at;
        }
        const int64_t id = body(post_json("/api/jobs", dump_job(2)))["id"];
        ASSERT_TRUE(job_ends(id, c.state)) << c.state;
        const std::string unit = job(id)["unit"];
        char want[256];
        std::snprintf(want, sizeof want, c.line, static_cast<int>(id), unit.c_str());
        ASSERT_TRUE(eventually([&] { return lines(LogFormat::Logfmt).back() == want; }))
            << lines(LogFormat::Logfmt).back() << "\nwanted " << want;
        EXPECT_TRUE(eventually([&] { return has(metrics_text(), c.sample); })) << metrics_text();
    }
}

// Hoppers empty: the jobs stay pending for the operator's actions.
class MonitorIdleTest : public MonitorTest {
protected:
    void SetUp() override {
        empty_units = {"a", "b"};
        MonitorTest::SetUp();
    }
};

TEST_F(MonitorIdleTest, OperatorActionsAreLoggedWithTheCallerAndTheirOutcome) {
    const int64_t id = body(post_json("/api/jobs", dump_job(3)))["id"];
    ASSERT_EQ(act(id, "hold")->status, 200);
    ASSERT_EQ(act(id, "release")->status, 200);
    ASSERT_EQ(act(id, "release")->status, 409);
    ASSERT_EQ(client->Post("/api/units/a/reset")->status, 202);
    const std::string n = std::to_string(id);
    const std::vector<std::string> want = {
        "event=submitted job=" + n + " from=127.0.0.1",
        "event=action job=" + n + " action=hold from=127.0.0.1",
        "event=held job=" + n + " reason=\"held by the operator\"",
        "event=action job=" + n + " action=release from=127.0.0.1",
        "event=resumed job=" + n + " reason=\"released by the operator\"",
        "event=action job=" + n + " reason=\"not allowed while the job is pending\" action=release from=127.0.0.1",
        "event=action unit=a action=reset from=127.0.0.1",
    };
    EXPECT_EQ(lines(LogFormat::Logfmt), want);
}

// A held job's own actions: a new card refused with the hold's reason, a new card taken,
// and a fail, each logged as the operator's, the fail counted in its own class.
TEST_F(MonitorIdleTest, HeldJobActionsAreLoggedAndAFailIsCounted) {
    const int64_t written = body(post_json("/api/jobs", dump_job(6)))["id"];
    const int64_t fed = body(post_json("/api/jobs", dump_job(7)))["id"];
    struct Held {
        int64_t id;
        std::vector<Step> steps;
        HoldCause cause;
    };
    for (const Held& h : {Held{written, {Step::Feed, Step::Header, Step::Interim}, HoldCause::CardLeft},
                          Held{fed, {Step::Feed, Step::Header}, HoldCause::Undecided}}) {
        for (Step s : h.steps) ASSERT_TRUE(store.record_step(h.id, StepRecord{s, "ok", 1, 1}));
        ASSERT_TRUE(store.set_state(h.id, JobState::Held, "restart: no card in the unit", h.cause));
    }
    const size_t before = noted().size();
    ASSERT_EQ(act(written, "new-card")->status, 409);
    ASSERT_EQ(act(written, "fail")->status, 200);
    ASSERT_EQ(act(fed, "new-card")->status, 200);
    const std::string w = std::to_string(written), f = std::to_string(fed);
    const std::vector<std::string> want = {
        "event=action job=" + w +
            " reason=\"the job's first card was written (its write had begun): a new card would make a second one\""
            " action=new-card from=127.0.0.1",
        "event=action job=" + w + " action=fail from=127.0.0.1",
        "event=failed job=" + w + " reason=\"card removed\" class=card_removed",
        "event=action job=" + f + " action=new-card from=127.0.0.1",
        "event=resumed job=" + f + " reason=\"to run again on a new card, by the operator\"",
    };
    const auto all = lines(LogFormat::Logfmt);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), want);
    EXPECT_TRUE(has(metrics_text(), "\nvornstation_cards_failed_total{class=\"card_removed\",step=\"\"} 1\n"))
        << metrics_text();
    for (const char* sample :
         {"\nvornstation_http_requests_total{route=\"/api/jobs/{id}/new-card\",status=\"409\"} 1\n",
          "\nvornstation_http_requests_total{route=\"/api/jobs/{id}/fail\",status=\"200\"} 1\n"})
        EXPECT_TRUE(eventually([&] { return has(metrics_text(), sample); })) << sample << metrics_text();
}

class MonitorTokenTest : public MonitorTest {
protected:
    std::string token() override { return "sesame-sesame-sesame"; }
};

TEST_F(MonitorTokenTest, HealthNeedsNoTokenAndSaysNothingElseMetricsNeedsIt) {
    struct Case {
        const char* path;
        bool with_token;
        int status;
        const char* body;  // nullptr: not checked
    };
    for (const Case& c : {Case{"/healthz", false, 200, "ok\n"}, Case{"/readyz", false, 200, "ready\n"},
                          Case{"/metrics", false, 401, nullptr}, Case{"/metrics", true, 200, nullptr},
                          Case{"/api/jobs", false, 401, nullptr}}) {
        httplib::Headers h;
        if (c.with_token) h.emplace("Authorization", "Bearer sesame-sesame-sesame");
        ASSERT_TRUE(eventually([&] {
            auto r = client->Get(c.path, h);
            return r && r->status == c.status && (!c.body || r->body == c.body);
        })) << c.path;
    }
}

TEST_F(MonitorTest, ReadyOnlyWhileAUnitIsAlive) {
    ASSERT_TRUE(eventually([&] { return client->Get("/readyz")->status == 200; }));
    for (auto& [name, f] : fakes) {
        std::lock_guard<std::mutex> l(f->mu);
        f->state.alive = false;
    }
    ASSERT_TRUE(eventually([&] {
        auto r = client->Get("/readyz");
        return r->status == 503 && r->body == "not ready\n";
    }));
    EXPECT_EQ(client->Get("/healthz")->status, 200) << "the process still answers";
    EXPECT_TRUE(has(metrics_text(), "\nvornstation_unit_alive{unit=\"a\"} 0\n")) << metrics_text();
}

TEST_F(MonitorTest, RequestsAreCountedByRouteNotByPath) {
    for (const char* path : {"/api/jobs/998", "/api/jobs/999", "/no/such/thing"}) client->Get(path);
    {
        httplib::Client reader("127.0.0.1", port);
        reader.set_read_timeout(0, 200000);
        reader.Get("/api/events");  // left when the read times out: a stream of some 200 ms
    }
    post_json("/api/jobs", dump_job(5));  // its events meet the closed stream, which ends it
    // A request is counted once its answer has left, so the next one may come first.
    for (const char* sample : {"\nvornstation_http_requests_total{route=\"/api/jobs/{id}\",status=\"404\"} 2\n",
                               "\nvornstation_http_requests_total{route=\"other\",status=\"404\"} 1\n",
                               "\nvornstation_http_request_seconds_count{route=\"/api/jobs/{id}\"} 2\n",
                               "\nvornstation_http_requests_total{route=\"/api/events\",status=\"200\"} 1\n"})
        EXPECT_TRUE(eventually([&] { return has(metrics_text(), sample); })) << sample << metrics_text();
    EXPECT_FALSE(has(metrics_text(), "vornstation_http_request_seconds_count{route=\"/api/events\"}"))
        << "a stream's length is no latency";
}

TEST(RouteLabel, NamesTheRouteOrOther) {
    const std::pair<const char*, const char*> cases[] = {
        {"/api/jobs", "/api/jobs"},
        {"/api/jobs/12", "/api/jobs/{id}"},
        {"/api/jobs/12/cancel", "/api/jobs/{id}/cancel"},
        {"/api/jobs/12/new-card", "/api/jobs/{id}/new-card"},
        {"/api/summary", "/api/summary"},
        {"/api/jobs//cancel", "other"},
        {"/api/jobs/12/cancel/more", "other"},
        {"/api/units/u1/reset", "/api/units/{name}/reset"},
        {"/api/units/desk-2/u1", "/api/units/{station}/{name}"},
        {"/index.html", "page"},
        {"/", "/"},
        {"/metrics", "/metrics"},
        {"/etc/passwd", "other"},
    };
    for (const auto& [path, label] : cases) EXPECT_EQ(route_label(path), label) << path;
}

TEST(LogLine, LogfmtQuotesWhatWouldSplitAFieldAndJsonKeepsItWhole) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "reason=plain"},
        {"two words", "reason=\"two words\""},
        {"say \"no\"", "reason=\"say \\\"no\\\"\""},
        {"a=b", "reason=\"a=b\""},
        {"line\nbreak", "reason=\"line\\nbreak\""},
        {"back\\slash", "reason=\"back\\\\slash\""},
    };
    for (const auto& [reason, field] : cases) {
        StationNote n;
        n.kind = NoteKind::Failed;
        n.job = 4;
        n.reason = reason;
        EXPECT_EQ(format_note(n, LogFormat::Logfmt), std::string("event=failed job=4 ") + field);
        EXPECT_EQ(json::parse(format_note(n, LogFormat::Json))["reason"], reason);
    }
}

TEST(PromText, BucketsAreCumulativeWithTheBoundInclusiveAndLabelsEscaped) {
    static const std::vector<double> bounds = {1, 2};
    Histogram h(&bounds);
    for (double v : {0.5, 1.0, 2.0, 2.5}) h.observe(v);
    PromWriter w;
    h.write(w, "x", {{"k", "a\"b\\c\nd"}});
    EXPECT_EQ(w.text(),
              "x_bucket{k=\"a\\\"b\\\\c\\nd\",le=\"1\"} 2\n"
              "x_bucket{k=\"a\\\"b\\\\c\\nd\",le=\"2\"} 3\n"
              "x_bucket{k=\"a\\\"b\\\\c\\nd\",le=\"+Inf\"} 4\n"
              "x_sum{k=\"a\\\"b\\\\c\\nd\"} 6\n"
              "x_count{k=\"a\\\"b\\\\c\\nd\"} 4\n");
}

}  // namespace
