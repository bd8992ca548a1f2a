// What the station counts for monitoring: cards issued and failed, step durations, API
// requests and their latency; and /metrics' text, which adds what is read at the moment
// of the scrape (jobs by state, store size, the units' status).
#ifndef VORN_STATION_STATION_METRICS_H
#define VORN_STATION_STATION_METRICS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "station/http/prom_text.h"
#include "station/job/station_note.h"
#include "station/pool/pool_events.h"
#include "station/store/job_store.h"

namespace vornstation {

// The route a request path belongs to, for labels that stay few: "/api/jobs/{id}" for
// every job, "page" for the page's files, "other" for any path the station does not serve.
std::string route_label(const std::string& path);

class StationMetrics {
public:
    StationMetrics();
    // Counts the notes of job ends and steps.
    NoteListener listener();
    // On the request's own thread: before routing, and once it was answered.
    void request_started();
    void request_done(const std::string& path, int status);

    struct Scrape {
        bool store_ok = false;
        StoreCensus census;
        std::vector<UnitView> units;
        size_t event_readers = 0;
    };
    std::string text(const Scrape& s) const;

private:
    void count(const StationNote& n);

    mutable std::mutex mu_;
    uint64_t issued_ = 0;
    std::map<std::pair<std::string, std::string>, uint64_t> failed_;  // class, step
    std::map<std::string, Histogram> step_seconds_;
    std::map<std::pair<std::string, int>, uint64_t> requests_;  // route, status
    std::map<std::string, Histogram> request_seconds_;
};

}  // namespace vornstation

#endif
