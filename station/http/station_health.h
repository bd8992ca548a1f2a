// Whether the station can do its work: the job store answers and at least one unit is
// alive. /readyz answers with it and systemd's STATUS line shows it.
#ifndef VORN_STATION_STATION_HEALTH_H
#define VORN_STATION_STATION_HEALTH_H

#include <string>

#include "station/pool/unit_pool.h"
#include "station/store/job_store.h"

namespace vornstation {

struct Readiness {
    bool ready = false;
    std::string summary;  // one short line: "ready: 1 of 2 units alive, 3 pending, 0 held"
};

Readiness readiness(JobStore& store, const UnitPool& pool);

}  // namespace vornstation

#endif
