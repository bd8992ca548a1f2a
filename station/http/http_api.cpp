/*
 * Sets up the station's HTTP server. install() sets the thread pool, the body limit, the error and
 * exception handlers and a pre-routing guard, then registers the page and a table of API routes,
 * each bound to an HttpApi member. Operator actions on jobs come from a second table,
 * kActionRoutes, which also feeds the page's terms, so the page's buttons and the registered
 * routes share one source. The guard runs before routing: it checks the bearer token for /api/ and
 * /metrics, then answers job requests with 503 while the store is away.
 */
#include "station/http/http_api.h"

#include <httplib.h>

#include "station/http/http_reply.h"

namespace vornstation {

namespace {

constexpr char kApiPrefix[] = "/api/";
constexpr char kMetricsPath[] = "/metrics";  // says as much as the API, so guarded alike
constexpr char kJobsPath[] = "/api/jobs";
constexpr char kSummaryPath[] = "/api/summary";
constexpr char kTokenQuery[] = "access_token";  // the event stream cannot send headers

// Returns true only for equal strings. Each common byte is compared without stopping at the first
// difference, so the time depends on the lengths rather than on where a mismatch lies. A length
// mismatch alone sets diff to 1.
bool equal_in_constant_time(const std::string& a, const std::string& b) {
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

enum class Method { Get, Post, Delete };

Method method_of(const std::string& name) {
    // Any name other than POST or DELETE maps to Get.
    return name == "POST" ? Method::Post : name == "DELETE" ? Method::Delete : Method::Get;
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
    {JobAction::NewCard, "POST", "/api/jobs/{id}/new-card", "Run on a new card",
     "to run again on a new card, by the operator"},
    {JobAction::Delete, "DELETE", "/api/jobs/{id}", "Delete", ""},
};

// The router's pattern of a path: the job's number is its first match.
std::string route_pattern(const std::string& path) {
    std::string p = path;
    // Replaces the {id} slot with a capturing digit group, so "/api/jobs/{id}/cancel" becomes
    // "/api/jobs/(\d+)/cancel". sizeof minus one leaves out the terminating NUL. Every path in
    // kActionRoutes holds {id}.
    p.replace(p.find(kJobIdSlot), sizeof kJobIdSlot - 1, R"((\d+))");
    return p;
}

// What the page shows as the station names it: the job's steps in order, the actions
// with their routes and buttons, and the size of a card's picture.
nlohmann::json page_terms() {
    nlohmann::json steps = nlohmann::json::array();
    // Steps are listed by index from 0 to kStepCount-1, so the page receives them in the enum's
    // order.
    for (int s = 0; s < kStepCount; ++s) steps.push_back(step_name(static_cast<Step>(s)));
    nlohmann::json actions = nlohmann::json::object();
    for (const ActionRoute& a : kActionRoutes)
        actions[action_name(a.action)] = {{"method", a.method}, {"path", a.path}, {"label", a.label}};
    return {{"steps", steps},
            {"actions", actions},
            {"picture", {{"width", VORN_IMAGE_WIDTH}, {"height", VORN_IMAGE_HEIGHT}}}};
}

void add_route(httplib::Server& srv, Method m, const std::string& pattern, httplib::Server::Handler h) {
    switch (m) {
    case Method::Get: srv.Get(pattern, std::move(h)); break;
    case Method::Post: srv.Post(pattern, std::move(h)); break;
    case Method::Delete: srv.Delete(pattern, std::move(h)); break;
    }
}

}  // namespace

HttpApi::HttpApi(JobStore& store, UnitPool& pool, EventHub& events, ApiOptions opt)
    : store_(store), pool_(pool), events_(events), opt_(std::move(opt)) {}

bool HttpApi::refused_while_store_away(const Request& req, Response& res) {
    std::string why;
    // The summary counts jobs too: zeros from an absent database would read as an empty queue.
    const bool jobs = req.path.rfind(kJobsPath, 0) == 0 || req.path == kSummaryPath;
    // Paths that are not job paths pass even while the store is away. A job path is refused only
    // when reachable() says no, and its reason becomes the 503 message.
    if (!jobs || store_.reachable(&why)) return false;
    send_error(res, kUnavailable, why);
    return true;
}

void HttpApi::install(httplib::Server& srv) {
    install_guards(srv);
    install_page(srv);
    install_routes(srv);
}

void HttpApi::install_guards(httplib::Server& srv) {
    // With 64 threads and at most 32 event readers, at least 32 threads stay free for other
    // requests.
    srv.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
    srv.set_payload_max_length(opt_.max_body);
    // A response leaves in more than one write; without this the later writes wait for the
    // client's delayed acknowledgement, some 40 ms, on every kept-alive connection.
    srv.set_tcp_nodelay(true);
    srv.set_error_handler([this](const Request& req, Response& res) {
        // A response that already has a body, such as one from send_error in a route, keeps it.
        // Only bare statuses, such as an unmatched path or a body over the limit, get a JSON error
        // here.
        if (!res.body.empty()) return;
        switch (res.status) {
        case kNotFound: return send_error(res, res.status, "nothing at " + req.path);
        case kTooLarge:
            return send_error(res, res.status, "the body is larger than " + std::to_string(opt_.max_body) + " bytes");
        default: return send_error(res, res.status, "the request was refused");
        }
    });
    srv.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        send_error(res, kInternal, "the station failed on this request");
    });
    srv.set_pre_routing_handler([this](const Request& req, Response& res) {
        if (opt_.on_request) opt_.on_request();
        // Other paths, such as the page's files, skip both the token check and the store check.
        const bool guarded = req.path.rfind(kApiPrefix, 0) == 0 || req.path == kMetricsPath;
        if (!guarded) return httplib::Server::HandlerResponse::Unhandled;
        const auto gate = [&] {
            return refused_while_store_away(req, res) ? httplib::Server::HandlerResponse::Handled
                                                      : httplib::Server::HandlerResponse::Unhandled;
        };
        // With no token configured, only the store check applies.
        if (opt_.token.empty()) return gate();
        std::string given = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        // An Authorization header that does not start with "Bearer " is ignored, and the
        // access_token query parameter is read instead. For example, "Bearer abc" yields "abc".
        given = given.rfind(bearer, 0) == 0 ? given.substr(bearer.size()) : req.get_param_value(kTokenQuery);
        if (equal_in_constant_time(given, opt_.token)) return gate();
        // A wrong or missing token answers 401 and stops routing.
        res.set_header("WWW-Authenticate", "Bearer");
        send_error(res, kUnauthorized, "a bearer token is needed");
        return httplib::Server::HandlerResponse::Handled;
    });
}

void HttpApi::install_routes(httplib::Server& srv) {
    using Handler = void (HttpApi::*)(const Request&, Response&);
    struct Route {
        Method method;
        const char* pattern;
        Handler handler;
    };
    static const Route kRoutes[] = {
        {Method::Get, "/api/openapi.json", &HttpApi::openapi},
        {Method::Get, "/api/terms", &HttpApi::terms},
        {Method::Post, kJobsPath, &HttpApi::submit_job},
        {Method::Get, kJobsPath, &HttpApi::list_jobs},
        {Method::Get, kSummaryPath, &HttpApi::summary},
        {Method::Get, R"(/api/jobs/(\d+))", &HttpApi::get_job},
        {Method::Get, R"(/api/jobs/(\d+)/picture)", &HttpApi::job_picture},
        {Method::Get, "/api/units", &HttpApi::list_units},
        {Method::Get, R"(/api/units/([^/]+))", &HttpApi::get_unit},
        {Method::Get, R"(/api/units/([^/]+)/([^/]+))", &HttpApi::get_unit},  // station/unit on a fleet
        {Method::Post, R"(/api/units/([^/]+)/reset)", &HttpApi::reset_unit},
        {Method::Get, "/api/events", &HttpApi::event_stream},
    };
    // Each table entry becomes a lambda that calls the member pointer on this, so handlers defined
    // in other files share this object's store, pool and events.
    for (const Route& r : kRoutes) {
        const Handler h = r.handler;
        add_route(srv, r.method, r.pattern, [this, h](const Request& req, Response& res) { (this->*h)(req, res); });
    }

    // Each lambda carries its action and the reason an applied action gives the job. The patterns
    // come from the same table page_terms publishes, so a path changed there changes both the
    // route and the page's button.
    for (const ActionRoute& a : kActionRoutes) {
        const JobAction action = a.action;
        const std::string reason = a.reason;
        add_route(srv, method_of(a.method), route_pattern(a.path),
                  [this, action, reason](const Request& req, Response& res) { job_action(req, res, action, reason); });
    }
}

void HttpApi::terms(const Request&, Response& res) { send_json(res, kOk, page_terms()); }

// Only these fields are filled; remote_addr records who asked.
StationNote HttpApi::action_note(const Request& req, const char* action, int64_t job, const std::string& outcome) {
    StationNote n;
    n.kind = NoteKind::Action;
    n.action = action;
    n.job = job;
    n.reason = outcome;
    n.from = req.remote_addr;
    return n;
}

}  // namespace vornstation
