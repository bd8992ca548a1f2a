// What the pool shows of a unit, and what it tells the rest of the station as it works.
// The pool speaks in these plain values only; the HTTP side turns them into the event
// stream's frames and the API's answers.
#ifndef VORN_STATION_POOL_EVENTS_H
#define VORN_STATION_POOL_EVENTS_H

#include <cstdint>
#include <string>

#include "station/job/job.h"
#include "station/job/station_note.h"
#include "station/pool/card_issuer.h"

namespace vornstation {

struct UnitView {
    std::string name;
    int key = 0;
    bool alive = false;
    bool empty = false;  // hopper empty
    bool card_inside = false;
    bool resetting = false;  // a reset asked for or under way
    bool ready = false;      // may take a job now
    std::string why;         // in words when not ready; empty when ready
    int64_t job = 0;         // the job it runs, 0 for none
    Step step = Step::Feed;  // with a job: its step and the percent done of it
    int percent = 0;
};

class PoolEvents {
public:
    virtual ~PoolEvents() = default;
    // A unit's status or its running job's place changed.
    virtual void unit_changed(const UnitView& u) = 0;
    virtual void job_changed(const Job& j) = 0;
    // Whether anyone follows the changes: a job is read back for them only then.
    virtual bool followed() const = 0;
    // A step of a job was recorded.
    virtual void step_recorded(int64_t job, const std::string& unit, const StepOutcome& o) = 0;
    // Progress within a step, on coarse grains only.
    virtual void step_progress(int64_t job, const std::string& unit, Step s, int percent) = 0;
    virtual void unit_reset(const std::string& unit, bool ok, const std::string& why) = 0;
    // For the station's own observers (log, metrics).
    virtual void note(const StationNote& n) const = 0;
};

}  // namespace vornstation

#endif
