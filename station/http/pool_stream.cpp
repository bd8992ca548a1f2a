// The pool's events as frames of the event stream, in the page's words.
#include "station/http/event_hub.h"

#include "station/http/unit_json.h"
#include "station/job/job_json.h"

namespace vornstation {

// Each pool event becomes a named frame through publish. Unit and job frames carry the full record
// as unit_to_json and job_to_json render it.
void EventHub::unit_changed(const UnitView& u) { publish("unit", unit_to_json(u)); }

void EventHub::job_changed(const Job& j) { publish("job", job_to_json(j)); }

void EventHub::step_recorded(int64_t job, const std::string& unit, const StepOutcome& o) {
    publish("step", {{"job", job}, {"unit", unit}, {"step", step_name(o.step)}, {"detail", o.detail}});
}

void EventHub::step_progress(int64_t job, const std::string& unit, Step s, int percent) {
    // index is the step's position in the enum and steps the total count, so a reader can place
    // the step among all of a card's steps.
    publish("progress", {{"job", job},
                         {"unit", unit},
                         {"step", step_name(s)},
                         {"index", static_cast<int>(s)},
                         {"steps", kStepCount},
                         {"percent", percent}});
}

// The reset outcome goes out as ok together with its why text.
void EventHub::unit_reset(const std::string& unit, bool ok, const std::string& why) {
    publish("unit-reset", {{"name", unit}, {"ok", ok}, {"why", why}});
}

}  // namespace vornstation
