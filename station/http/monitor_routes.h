// The routes a monitoring system reads: /metrics (Prometheus text), /healthz (the process
// answers) and /readyz (store open, a unit alive). The two health routes need no token
// and say nothing beyond their answer; /metrics is guarded like the API.
#ifndef VORN_STATION_MONITOR_ROUTES_H
#define VORN_STATION_MONITOR_ROUTES_H

#include "station/http/event_hub.h"
#include "station/http/station_metrics.h"
#include "station/pool/unit_pool.h"
#include "station/store/job_store.h"

namespace httplib {
class Server;
}

namespace vornstation {

constexpr char kHealthzPath[] = "/healthz";

// Also counts every request the server answers (its logger), so install it once.
void install_monitor_routes(httplib::Server& server, JobStore& store, UnitPool& pool, EventHub& events,
                            StationMetrics& metrics);

}  // namespace vornstation

#endif
