/*
 * Installs the monitoring routes and hooks the server's logger so that every answered request is
 * counted. /readyz computes readiness on each call and answers 503 when not ready. /metrics
 * gathers a fresh census of the store, the unit views and the event reader count, then lets
 * StationMetrics render them.
 */
#include "station/http/monitor_routes.h"

#include <httplib.h>

#include "station/http/station_health.h"

namespace vornstation {

namespace {

constexpr char kPromType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kPlain[] = "text/plain";
constexpr int kUnavailable = 503;

}  // namespace

void install_monitor_routes(httplib::Server& srv, JobStore& store, UnitPool& pool, EventHub& events,
                            StationMetrics& metrics) {
    srv.set_logger([&metrics](const httplib::Request& req, const httplib::Response& res) {
        metrics.request_done(req.path, res.status);
    });
    srv.Get(kHealthzPath, [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", kPlain); });
    srv.Get("/readyz", [&store, &pool](const httplib::Request&, httplib::Response& res) {
        const bool ready = readiness(store, pool).ready;
        res.status = ready ? 200 : kUnavailable;
        res.set_content(ready ? "ready\n" : "not ready\n", kPlain);
    });
    srv.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
        StationMetrics::Scrape s;
        // A failed census still produces a scrape: with store_ok false, the store's job and size
        // families are left out.
        s.store_ok = store.census(&s.census);
        s.units = pool.units();
        s.event_readers = events.readers();
        // no-store makes each scrape read current values rather than a cached page.
        res.set_header("Cache-Control", "no-store");
        res.set_content(metrics.text(s), kPromType);
    });
}

}  // namespace vornstation
