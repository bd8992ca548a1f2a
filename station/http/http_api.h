// The station's HTTP side: the JSON API, the event stream and the page's own files.
// Errors are JSON {"error": {"code", "message"}}; a client's mistake is a 4xx, never 5xx.
// Each route group has its handlers in a file of its own (jobs, units and the event
// stream, the page); install() registers them from one table.
#ifndef VORN_STATION_HTTP_API_H
#define VORN_STATION_HTTP_API_H

#include <functional>
#include <optional>
#include <string>

#include "station/http/event_hub.h"
#include "station/pool/unit_pool.h"
#include "station/store/job_store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vornstation {

constexpr size_t kMaxBodyBytes = 4u << 20;  // a card dump and a picture, with room
constexpr int kHttpThreads = 64;            // event readers hold one each

struct ApiOptions {
    std::string token;  // empty: no bearer token asked for (loopback only)
    size_t max_body = kMaxBodyBytes;
    std::function<void()> on_request = nullptr;  // first thing on every request's thread (its clock)
    // On a fleet: every station's units, and whether a job may name a target. Unset: the
    // station's own units only.
    std::function<nlohmann::json()> units = nullptr;
    std::function<bool(const std::string&)> target_known = nullptr;
};

class HttpApi {
public:
    HttpApi(JobStore& store, UnitPool& pool, EventHub& events, ApiOptions opt);
    // Registers the routes, limits and error handling on the server.
    void install(httplib::Server& server);

private:
    using Request = httplib::Request;
    using Response = httplib::Response;

    // Limits, errors, and the token and store checks before any route.
    void install_guards(httplib::Server& srv);
    void install_routes(httplib::Server& srv);
    // Job requests while the store cannot be reached are answered 503 with the reason,
    // rather than from nothing. True when it answered.
    bool refused_while_store_away(const Request& req, Response& res);

    // The page (page_routes.cpp).
    void install_page(httplib::Server& srv);
    void openapi(const Request& req, Response& res);
    // What the page shows as the station names it (beside the action table, http_api.cpp).
    void terms(const Request& req, Response& res);

    // Jobs (job_routes.cpp).
    // Why a job may not name this target; empty when it may (or names none).
    std::string unknown_target(const std::string& target) const;
    void submit_job(const Request& req, Response& res);
    void list_jobs(const Request& req, Response& res);
    void summary(const Request& req, Response& res);
    void get_job(const Request& req, Response& res);
    void job_picture(const Request& req, Response& res);
    // An operator's action on the job the path names; `reason` is the one an applied
    // action gives the job.
    void job_action(const Request& req, Response& res, JobAction action, const std::string& reason);
    // The job the path names, or nothing after answering 404.
    std::optional<Job> job_or_404(const Request& req, Response& res);
    // The job event an applied operator action makes (held, resumed, canceled, failed).
    void note_applied(JobAction a, const std::string& reason, const Job& before);
    // An operator's request as the log keeps it, with who asked.
    static StationNote action_note(const Request& req, const char* action, int64_t job, const std::string& outcome);

    // Units and the event stream (unit_routes.cpp).
    void list_units(const Request& req, Response& res);
    void get_unit(const Request& req, Response& res);
    void reset_unit(const Request& req, Response& res);
    void event_stream(const Request& req, Response& res);

    JobStore& store_;
    UnitPool& pool_;
    EventHub& events_;
    ApiOptions opt_;
};

}  // namespace vornstation

#endif
