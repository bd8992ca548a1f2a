/*
 * Collects the station's counters and histograms and renders them for /metrics. Notes reach count
 * through listener. Requests are timed between request_started and request_done, which must run on
 * the same thread, and their paths are folded into route labels so that ids create no new series.
 * All counted state is guarded by mu_.
 */
#include "station/http/station_metrics.h"

#include <vector>

#include "station/web/web_files.h"

namespace vornstation {

namespace {

using Clock = std::chrono::steady_clock;

// A card's steps take from milliseconds (a feed) to tens of seconds (a print).
const std::vector<double> kStepBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// The API answers in milliseconds.
const std::vector<double> kRequestBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
// Notes give milliseconds; the histograms take seconds.
constexpr double kMsPerSecond = 1000.0;
// An event stream lasts as long as its reader stays: counted, but its length is no latency.
constexpr char kEventStreamRoute[] = "/api/events";

// The routes as the metrics label them, "{...}" standing for one path segment.
constexpr const char* kRoutes[] = {"/api/jobs",
                                   "/api/jobs/{id}",
                                   "/api/jobs/{id}/picture",
                                   "/api/jobs/{id}/cancel",
                                   "/api/jobs/{id}/hold",
                                   "/api/jobs/{id}/release",
                                   "/api/jobs/{id}/fail",
                                   "/api/jobs/{id}/new-card",
                                   "/api/summary",
                                   "/api/units",
                                   "/api/units/{name}",
                                   "/api/units/{name}/reset",
                                   "/api/units/{station}/{name}",
                                   "/api/events",
                                   "/api/openapi.json",
                                   "/api/terms",
                                   "/metrics",
                                   "/healthz",
                                   "/readyz",
                                   "/"};

// Walks both strings. A {...} in the route takes one non-empty path segment up to the next slash.
// So /api/jobs/42/picture matches /api/jobs/{id}/picture, but /api/jobs//picture does not, because
// its segment is empty.
bool route_matches(const std::string& route, const std::string& path) {
    size_t r = 0, p = 0;
    while (r < route.size() && p < path.size()) {
        if (route[r] == '{') {
            const size_t end = path.find('/', p);
            const size_t stop = end == std::string::npos ? path.size() : end;
            if (stop == p) return false;
            p = stop;
            r = route.find('}', r) + 1;
        } else if (route[r++] != path[p++]) {
            return false;
        }
    }
    // Both must be used up. A route that is only a prefix fails: /api/jobs does not match
    // /api/jobs/7, and "/" matches only the bare root.
    return r == route.size() && p == path.size();
}

// Each request is served on one thread from routing to its answer.
thread_local Clock::time_point t_request_start{};

}  // namespace

// Routes are tried in list order, then the page's own files under one "page" label. Everything
// else is "other", which keeps the label values bounded.
std::string route_label(const std::string& path) {
    for (const char* r : kRoutes)
        if (route_matches(r, path)) return r;
    for (const WebFile& f : web_files())
        if (path == f.path) return "page";
    return "other";
}

StationMetrics::StationMetrics() = default;

NoteListener StationMetrics::listener() {
    // The callback captures this, so the metrics object must outlive whatever holds the listener.
    return [this](const StationNote& n) { count(n); };
}

void StationMetrics::count(const StationNote& n) {
    std::lock_guard<std::mutex> lock(mu_);
    switch (n.kind) {
    case NoteKind::Completed: ++issued_; break;
    case NoteKind::Failed:
    // Failed and canceled jobs share one counter keyed by reason class and step; the note's kind
    // itself is not kept.
    case NoteKind::Canceled: ++failed_[{n.reason_class, n.step}]; break;
    case NoteKind::StepDone:
        // A note with negative ms is not observed. A step's histogram is created with the step
        // bounds on that step's first note.
        if (n.ms >= 0) step_seconds_.try_emplace(n.step, &kStepBounds).first->second.observe(n.ms / kMsPerSecond);
        break;
    default: break;
    }
}

void StationMetrics::request_started() { t_request_start = Clock::now(); }

void StationMetrics::request_done(const std::string& path, int status) {
    const Clock::time_point start = t_request_start;
    // Cleared so that a later request on this thread that skips request_started is not timed from
    // a stale start.
    t_request_start = {};
    const std::string route = route_label(path);
    std::lock_guard<std::mutex> lock(mu_);
    // Every request is counted by route and status, even the ones not timed below.
    ++requests_[{route, status}];
    // A request refused before routing (a body too large) has no start on this thread.
    if (start != Clock::time_point{} && route != kEventStreamRoute)
        request_seconds_.try_emplace(route, &kRequestBounds)
            .first->second.observe(std::chrono::duration<double>(Clock::now() - start).count());
}

std::string StationMetrics::text(const Scrape& s) const {
    PromWriter w;
    // The scrape values are written without the lock; only the counted maps below are read under
    // mu_.
    w.family("vornstation_store_up", "gauge", "1 when the job store answers");
    w.sample("vornstation_store_up", {}, s.store_ok ? 1 : 0);
    if (s.store_ok) {
        w.family("vornstation_jobs", "gauge", "Jobs in the store by state");
        // One sample per state, zeros included, so every state appears in every scrape.
        for (int i = 0; i < kJobStateCount; ++i)
            w.sample("vornstation_jobs", {{"state", state_name(static_cast<JobState>(i))}},
                     static_cast<double>(s.census.jobs[i]));
        w.family("vornstation_store_bytes", "gauge", "Size of the job store on disk");
        w.sample("vornstation_store_bytes", {}, static_cast<double>(s.census.bytes));
    }
    struct UnitGauge {
        const char* name;
        // A pointer to a member lets one loop write each boolean field of the unit view as its own
        // gauge.
        bool UnitView::*field;
        const char* help;
    };
    static constexpr UnitGauge kUnitGauges[] = {
        {"vornstation_unit_alive", &UnitView::alive, "1 while the unit answers"},
        {"vornstation_unit_ready", &UnitView::ready, "1 while the unit may take a job"},
        {"vornstation_unit_hopper_empty", &UnitView::empty, "1 while the unit's hopper is empty"},
        {"vornstation_unit_card_inside", &UnitView::card_inside, "1 while a card is in the unit"}};
    for (const UnitGauge& g : kUnitGauges) {
        w.family(g.name, "gauge", g.help);
        for (const UnitView& u : s.units) w.sample(g.name, {{"unit", u.name}}, u.*g.field ? 1 : 0);
    }
    w.family("vornstation_event_readers", "gauge", "Readers of the event stream");
    w.sample("vornstation_event_readers", {}, static_cast<double>(s.event_readers));

    std::lock_guard<std::mutex> lock(mu_);
    w.family("vornstation_cards_issued_total", "counter", "Cards issued since the station started");
    w.sample("vornstation_cards_issued_total", {}, static_cast<double>(issued_));
    w.family("vornstation_cards_failed_total", "counter",
             "Jobs failed or canceled since the start, by reason class and step");
    for (const auto& [key, n] : failed_)
        w.sample("vornstation_cards_failed_total", {{"class", key.first}, {"step", key.second}},
                 static_cast<double>(n));
    w.family("vornstation_step_seconds", "histogram", "Duration of a card's steps");
    for (const auto& [step, h] : step_seconds_) h.write(w, "vornstation_step_seconds", {{"step", step}});
    w.family("vornstation_http_requests_total", "counter", "HTTP requests by route and status");
    for (const auto& [key, n] : requests_)
        w.sample("vornstation_http_requests_total", {{"route", key.first}, {"status", std::to_string(key.second)}},
                 static_cast<double>(n));
    w.family("vornstation_http_request_seconds", "histogram", "Time to answer an HTTP request, by route");
    for (const auto& [route, h] : request_seconds_) h.write(w, "vornstation_http_request_seconds", {{"route", route}});
    return w.text();
}

}  // namespace vornstation
