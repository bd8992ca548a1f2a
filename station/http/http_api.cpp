#include "station/http/http_api.h"

#include <httplib.h>

#include <algorithm>
#include <ctime>

#include "station/http/job_input.h"
#include "station/job/job_json.h"
#include "station/http/png_out.h"
#include "station/http/unit_json.h"
#include "station/web/web_files.h"

namespace vornstation {

using nlohmann::json;

namespace {

constexpr char kJson[] = "application/json";
constexpr char kApiPrefix[] = "/api/";
constexpr char kMetricsPath[] = "/metrics";  // says as much as the API, so guarded alike
constexpr char kJobsPath[] = "/api/jobs";
constexpr char kSummaryPath[] = "/api/summary";
constexpr char kTokenQuery[] = "access_token";  // the event stream cannot send headers
constexpr int kMaxListLimit = 1000;
constexpr std::chrono::seconds kKeepAliveEvery{15};

enum Status {
    kOk = 200, kCreated = 201, kAccepted = 202, kBadRequest = 400, kUnauthorized = 401, kNotFound = 404,
    kConflict = 409, kTooLarge = 413, kTooMany = 429, kUnavailable = 503
};

const char* code_of(int status) {
    switch (status) {
    case kBadRequest: return "bad_request";
    case kUnauthorized: return "unauthorized";
    case kNotFound: return "not_found";
    case 405: return "method_not_allowed";
    case kConflict: return "conflict";
    case kTooLarge: return "too_large";
    case 414: return "uri_too_long";
    case kTooMany: return "too_many";
    case kUnavailable: return "unavailable";
    default: return status >= 500 ? "internal" : "error";
    }
}

// A path or field quoted back may hold bytes that are not UTF-8: replaced, not thrown.
std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(json_text(body), kJson);
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, {{"error", {{"code", code_of(status)}, {"message", message}}}});
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool parse_id(const std::string& s, int64_t* id) {
    constexpr size_t kMaxDigits = 18;
    if (s.empty() || s.size() > kMaxDigits ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *id = std::stoll(s);
    return true;
}

// Local midnight of the day `now_ms` falls in, as wall-clock milliseconds: "today" is
// the station's own day.
int64_t start_of_day_ms(int64_t now) {
    constexpr int64_t kMsPerSecond = 1000;
    const time_t t = static_cast<time_t>(now / kMsPerSecond);
    struct tm day {};
    localtime_r(&t, &day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&day)) * kMsPerSecond;
}

// An operator's request as the log keeps it, with who asked.
StationNote action_note(const httplib::Request& req, const char* action, int64_t job, const std::string& outcome) {
    StationNote n;
    n.kind = NoteKind::Action;
    n.action = action;
    n.job = job;
    n.reason = outcome;
    n.from = req.remote_addr;
    return n;
}

const WebFile* web_file(const std::string& path) {
    for (const WebFile& f : web_files())
        if (path == f.path) return &f;
    return nullptr;
}

// The operator's actions on a job: the route each takes and the page's button for it.
struct ActionRoute {
    JobAction action;
    const char* method;
    const char* path;    // "{id}" stands for the job's number
    const char* label;   // the page's button
    const char* reason;  // the job's reason once the action is applied
};
constexpr char kJobIdSlot[] = "{id}";
const ActionRoute kActionRoutes[] = {
    {JobAction::Cancel, "POST", "/api/jobs/{id}/cancel", "Cancel", "canceled by the operator"},
    {JobAction::Hold, "POST", "/api/jobs/{id}/hold", "Hold", ""},
    {JobAction::Release, "POST", "/api/jobs/{id}/release", "Release", ""},
    {JobAction::Fail, "POST", "/api/jobs/{id}/fail", "Fail: card removed", kCardRemoved},
    {JobAction::NewCard, "POST", "/api/jobs/{id}/new-card", "Run on a new card", "to run again on a new card, by the operator"},
    {JobAction::Delete, "DELETE", "/api/jobs/{id}", "Delete", ""},
};

// The router's pattern of a path: the job's number is its first match.
std::string route_pattern(const std::string& path) {
    std::string p = path;
    p.replace(p.find(kJobIdSlot), sizeof kJobIdSlot - 1, R"((\d+))");
    return p;
}

// What the page shows as the station names it: the job's steps in order, the actions
// with their routes and buttons, and the size of a card's picture.
json page_terms() {
    json steps = json::array();
    for (int s = 0; s < kStepCount; ++s) steps.push_back(step_name(static_cast<Step>(s)));
    json actions = json::object();
    for (const ActionRoute& a : kActionRoutes)
        actions[action_name(a.action)] = {{"method", a.method}, {"path", a.path}, {"label", a.label}};
    return {{"steps", steps},
            {"actions", actions},
            {"picture", {{"width", VORN_IMAGE_WIDTH}, {"height", VORN_IMAGE_HEIGHT}}}};
}

}  // namespace

HttpApi::HttpApi(JobStore& store, UnitPool& pool, EventHub& events, ApiOptions opt)
    : store_(store), pool_(pool), events_(events), opt_(std::move(opt)) {}

std::string HttpApi::unknown_target(const std::string& t) const {
    if (t.empty()) return "";
    if (!opt_.target_known) return pool_.has_unit(t) ? "" : "unit: no unit named " + t;
    return opt_.target_known(t) ? "" : "unit: no station, station/unit or unit named " + t + " in the fleet";
}

bool HttpApi::refused_while_store_away(const httplib::Request& req, httplib::Response& res) {
    std::string why;
    // The summary counts jobs too: zeros from an absent database would read as an empty queue.
    const bool jobs = req.path.rfind(kJobsPath, 0) == 0 || req.path == kSummaryPath;
    if (!jobs || store_.reachable(&why)) return false;
    send_error(res, kUnavailable, why);
    return true;
}

void HttpApi::install(httplib::Server& srv) {
    using httplib::Request;
    using httplib::Response;

    srv.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
    srv.set_payload_max_length(opt_.max_body);
    // A response leaves in more than one write; without this the later writes wait for the
    // client's delayed acknowledgement, some 40 ms, on every kept-alive connection.
    srv.set_tcp_nodelay(true);
    srv.set_error_handler([this](const Request& req, Response& res) {
        if (!res.body.empty()) return;
        switch (res.status) {
        case kNotFound: return send_error(res, res.status, "nothing at " + req.path);
        case kTooLarge:
            return send_error(res, res.status, "the body is larger than " + std::to_string(opt_.max_body) + " bytes");
        default: return send_error(res, res.status, "the request was refused");
        }
    });
    srv.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        send_error(res, 500, "the station failed on this request");
    });
    srv.set_pre_routing_handler([this](const Request& req, Response& res) {
        if (opt_.on_request) opt_.on_request();
        const bool guarded = req.path.rfind(kApiPrefix, 0) == 0 || req.path == kMetricsPath;
        if (!guarded) return httplib::Server::HandlerResponse::Unhandled;
        const auto gate = [&] {
            return refused_while_store_away(req, res) ? httplib::Server::HandlerResponse::Handled
                                                      : httplib::Server::HandlerResponse::Unhandled;
        };
        if (opt_.token.empty()) return gate();
        std::string given = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        given = given.rfind(bearer, 0) == 0 ? given.substr(bearer.size()) : req.get_param_value(kTokenQuery);
        if (equal_in_constant_time(given, opt_.token)) return gate();
        res.set_header("WWW-Authenticate", "Bearer");
        send_error(res, kUnauthorized, "a bearer token is needed");
        return httplib::Server::HandlerResponse::Handled;
    });

    // The page's own files: a fixed list compiled in, nothing else is read.
    for (const WebFile& f : web_files()) {
        const WebFile* file = &f;
        const auto serve = [file](const Request&, Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(file->data, file->size, file->type);
        };
        srv.Get(f.path, serve);
        if (std::string(f.path) == "/index.html") srv.Get("/", serve);
    }
    srv.Get("/api/openapi.json", [](const Request&, Response& res) {
        const WebFile* f = web_file("/openapi.json");
        res.set_content(f->data, f->size, kJson);
    });
    srv.Get("/api/terms", [](const Request&, Response& res) { send_json(res, kOk, page_terms()); });

    const auto job_or_404 = [this](const Request& req, Response& res) -> std::optional<Job> {
        int64_t id = 0;
        std::optional<Job> j;
        if (parse_id(req.matches[1], &id)) j = store_.get(id);
        if (!j) send_error(res, kNotFound, "no job " + std::string(req.matches[1]));
        return j;
    };

    srv.Post("/api/jobs", [this](const Request& req, Response& res) {
        JobRequest r;
        std::string why;
        if (req.is_multipart_form_data()) {
            const auto field = [&](const char* name) -> std::optional<std::string> {
                if (!req.has_file(name)) return std::nullopt;
                return req.get_file_value(name).content;
            };
            r.key = field("key").value_or("");
            r.unit = field("unit").value_or("");
            r.dump = field("dump");
            r.picture = field("picture");
            r.tag = field("tag");
            r.record = field("record");
            r.policy = field("policy");
            if (!generation_from_form(field("gen"), field("generation"), &r, &why))
                return send_error(res, kBadRequest, why);
            for (const auto* e : {&r.dump, &r.picture, &r.tag, &r.record, &r.policy})
                if (*e && e->value().empty()) const_cast<std::optional<std::string>*>(e)->reset();  // empty form fields
        } else if (!request_from_json(req.body, &r, &why)) {
            return send_error(res, kBadRequest, why);
        }
        Job job;
        if (!job_from_request(r, &job, &why)) return send_error(res, kBadRequest, why);
        const std::string unknown = unknown_target(job.target);
        if (!unknown.empty()) return send_error(res, kBadRequest, unknown);
        bool created = false;
        if (!store_.add(&job, &created, &why)) return send_error(res, 500, "job store: " + why);
        auto stored = store_.get(job.id);
        if (!stored) return send_error(res, 500, "job store: the job just added is missing");
        const json j = job_to_json(*stored);
        if (created) {
            events_.publish("job", j);
            StationNote n = action_note(req, "", job.id, "");
            n.kind = NoteKind::Submitted;
            n.unit = job.target;
            events_.note(n);
            pool_.wake();
        }
        send_json(res, created ? kCreated : kOk, j);
    });

    srv.Get("/api/jobs", [this](const Request& req, Response& res) {
        JobFilter f;
        if (req.has_param("state")) {
            JobState s;
            if (!state_from_name(req.get_param_value("state"), &s)) return send_error(res, kBadRequest, "state: unknown");
            f.state = s;
        }
        f.unit = req.get_param_value("unit");
        for (const auto& [name, field, most] : {std::tuple<const char*, int64_t*, int64_t>{"limit", nullptr, kMaxListLimit},
                                                 std::tuple<const char*, int64_t*, int64_t>{"before", &f.before_id, INT64_MAX}}) {
            if (!req.has_param(name)) continue;
            int64_t v = 0;
            if (!parse_id(req.get_param_value(name), &v) || v < 1 || v > most)
                return send_error(res, kBadRequest, std::string(name) + ": a whole number from 1 to " + std::to_string(most));
            if (field) *field = v;
            else f.limit = static_cast<int>(v);
        }
        // One more than asked tells whether another page follows, without a count.
        const int asked = f.limit;
        ++f.limit;
        std::vector<Job> jobs = store_.list(f);
        const bool more = static_cast<int>(jobs.size()) > asked;
        if (more) jobs.pop_back();
        // Written out a job at a time: a page of a thousand jobs as one JSON tree is
        // tens of megabytes, a peak the allocator would then keep.
        std::string body = "{\"jobs\":[";
        for (const Job& j : jobs) body += json_text(job_to_json(j)) + ",";
        if (!jobs.empty()) body.pop_back();
        body += "],\"next\":" + json_text(more ? json(jobs.back().id) : json(nullptr)) + "}";
        res.status = kOk;
        res.set_content(std::move(body), kJson);
    });

    srv.Get(kSummaryPath, [this](const Request&, Response& res) {
        const int64_t since = start_of_day_ms(now_ms());
        const JobCounts c = store_.count(since);
        send_json(res, kOk, {{"pending", c.pending},
                             {"held", c.held},
                             {"processing", c.processing},
                             {"completed_today", c.completed_since},
                             {"failed_today", c.failed_since},
                             {"day_start", since}});
    });

    // The job's own answer carries its card image; a damaged one is still shown, saying so.
    srv.Get(R"(/api/jobs/(\d+))", [this, job_or_404](const Request& req, Response& res) {
        auto j = job_or_404(req, res);
        if (!j) return;
        std::string damaged;
        auto full = store_.get(j->id, true, &damaged);
        if (!full && damaged.empty()) return send_error(res, kNotFound, "no job " + std::to_string(j->id));
        send_json(res, kOk, job_detail_json(full ? *full : *j, full ? "" : damaged));
    });

    srv.Get(R"(/api/jobs/(\d+)/picture)", [this, job_or_404](const Request& req, Response& res) {
        auto j = job_or_404(req, res);
        if (!j) return;
        std::string why;
        auto full = store_.get(j->id, true, &why);
        if (!full) return send_error(res, 500, why);
        if (full->images_dropped_ms != 0)
            return send_error(res, kNotFound, "job " + std::to_string(j->id) +
                                                     "'s picture was dropped: images are kept a set time after a job ends");
        if (!full->content.picture) return send_error(res, kNotFound, "job " + std::to_string(j->id) + " has no picture");
        res.set_content(bitmap_png(*full->content.picture), "image/png");
    });

    for (const ActionRoute& a : kActionRoutes) {
        const JobAction action = a.action;
        const std::string reason = a.reason;
        const auto handler = [this, action, reason, job_or_404](const Request& req, Response& res) {
            auto j = job_or_404(req, res);
            if (!j) return;
            const ActionResult r = store_.apply(j->id, action, reason);
            std::string refused;
            if (r == ActionResult::NotAllowed) {
                const char* held = j->state == JobState::Held ? held_refusal(action, *j) : nullptr;
                refused = held ? std::string(held) : std::string("not allowed while the job is ") + state_name(j->state);
            }
            events_.note(action_note(req, action_name(action), j->id,
                                     r == ActionResult::AskWorker ? "asked the worker" : refused));
            switch (r) {
            case ActionResult::NotFound: return send_error(res, kNotFound, "no job " + std::to_string(j->id));
            case ActionResult::NotAllowed: return send_error(res, kConflict, refused);
            case ActionResult::AskWorker: pool_.cancel_running(j->id); break;
            case ActionResult::Done: note_applied(action, reason, *j); break;
            }
            if (action == JobAction::Delete) {
                events_.publish("job-deleted", {{"id", j->id}});
                return send_json(res, kOk, {{"deleted", j->id}});
            }
            if (action_target(action) == JobState::Pending) pool_.wake();
            auto now = store_.get(j->id);
            const json body = now ? job_to_json(*now) : json{{"id", j->id}};
            events_.publish("job", body);
            send_json(res, r == ActionResult::AskWorker ? kAccepted : kOk, body);
        };
        if (std::string(a.method) == "POST") srv.Post(route_pattern(a.path), handler);
        else srv.Delete(route_pattern(a.path), handler);
    }

    srv.Get("/api/units", [this](const Request&, Response& res) {
        send_json(res, kOk, {{"units", opt_.units ? opt_.units() : units_to_json(pool_.units())}});
    });
    srv.Get(R"(/api/units/([^/]+))", [this](const Request& req, Response& res) {
        const auto u = pool_.unit(req.matches[1]);
        if (!u) return send_error(res, kNotFound, "no unit " + std::string(req.matches[1]));
        send_json(res, kOk, unit_to_json(*u));
    });
    srv.Post(R"(/api/units/([^/]+)/reset)", [this](const Request& req, Response& res) {
        const std::string name = req.matches[1];
        const UnitPool::ResetAnswer answer = pool_.reset(name);
        StationNote n = action_note(req, "reset", 0,
                                    answer == UnitPool::ResetAnswer::Started ? "" : "refused");
        n.unit = name;
        events_.note(n);
        switch (answer) {
        case UnitPool::ResetAnswer::NotFound: return send_error(res, kNotFound, "no unit " + name);
        case UnitPool::ResetAnswer::Busy: return send_error(res, kConflict, "unit " + name + " is running a job or a reset");
        case UnitPool::ResetAnswer::Started: break;
        }
        const auto u = pool_.unit(name);
        send_json(res, kAccepted, u ? unit_to_json(*u) : json(nullptr));
    });

    srv.Get("/api/events", [this](const Request&, Response& res) {
        auto reader = events_.subscribe();
        if (!reader) return send_error(res, kTooMany, "too many event readers");
        res.set_header("Cache-Control", "no-store");
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [reader, first](size_t, httplib::DataSink& sink) {
                std::string out;
                if (*first) {
                    *first = false;
                    out = "retry: 1000\n: connected\n\n";
                } else {
                    auto frame = reader->next(kKeepAliveEvery);
                    if (reader->dropped()) {
                        sink.done();
                        return false;
                    }
                    out = frame ? *frame : ": keep-alive\n\n";
                }
                return sink.write(out.data(), out.size());
            },
            [this, reader](bool) { events_.unsubscribe(reader); });
    });
}

void HttpApi::note_applied(JobAction a, const std::string& reason, const Job& before) {
    StationNote n;
    n.job = before.id;
    n.unit = before.unit;
    n.reason = reason;
    switch (a) {
    case JobAction::Hold: n.kind = NoteKind::Held, n.reason = "held by the operator"; break;
    case JobAction::Release: n.kind = NoteKind::Resumed, n.reason = "released by the operator"; break;
    case JobAction::NewCard: n.kind = NoteKind::Resumed; break;
    case JobAction::Cancel: n.kind = NoteKind::Canceled, n.reason_class = kFailCanceled; break;
    case JobAction::Fail: n.kind = NoteKind::Failed, n.reason_class = kFailCardRemoved; break;
    case JobAction::Delete: return;  // the action's own line says it
    }
    events_.note(n);
}

}  // namespace vornstation
