// The station's HTTP side: the JSON API, the event stream and the page's own files.
// Errors are JSON {"error": {"code", "message"}}; a client's mistake is a 4xx, never 5xx.
#ifndef VORN_STATION_HTTP_API_H
#define VORN_STATION_HTTP_API_H

#include <functional>
#include <string>

#include "station/http/event_hub.h"
#include "station/store/job_store.h"
#include "station/pool/unit_pool.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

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
    // The job event an applied operator action makes (held, resumed, canceled, failed);
    // `reason` is the one the action gave the job.
    void note_applied(JobAction a, const std::string& reason, const Job& before);
    // Job requests while the store cannot be reached are answered 503 with the reason,
    // rather than from nothing.
    // True when it answered.
    bool refused_while_store_away(const httplib::Request& req, httplib::Response& res);
    // Why a job may not name this target; empty when it may (or names none).
    std::string unknown_target(const std::string& target) const;

    JobStore& store_;
    UnitPool& pool_;
    EventHub& events_;
    ApiOptions opt_;
};

}  // namespace vornstation

#endif
