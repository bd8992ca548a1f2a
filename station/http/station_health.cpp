/*
 * Judges readiness in order. First a store census must succeed, then at least one unit must be
 * alive. A failed census returns early with ready false. Otherwise the summary line counts alive
 * and total units, plus the pending and held jobs from the census.
 */
#include "station/http/station_health.h"

namespace vornstation {

Readiness readiness(JobStore& store, const UnitPool& pool) {
    Readiness r;
    StoreCensus c;
    if (!store.census(&c)) {
        r.summary = "not ready: the job store does not answer";
        return r;
    }
    const std::vector<UnitView> units = pool.units();
    size_t alive = 0;
    for (const UnitView& u : units)
        if (u.alive) ++alive;
    r.ready = alive > 0;
    r.summary = std::string(r.ready ? "ready: " : "not ready: ") + std::to_string(alive) + " of " +
                std::to_string(units.size()) + " units alive, " +
                std::to_string(c.jobs[static_cast<int>(JobState::Pending)]) + " pending, " +
                std::to_string(c.jobs[static_cast<int>(JobState::Held)]) + " held";
    return r;
}

}  // namespace vornstation
