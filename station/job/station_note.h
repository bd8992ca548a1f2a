// One thing that happened to a job, or an operator's request, as the station's own
// observers (the machine-readable log, the metrics) see it. The event stream carries
// the page's view of the same moments; these carry what an operator greps for.
#ifndef VORN_STATION_STATION_NOTE_H
#define VORN_STATION_STATION_NOTE_H

#include <cstdint>
#include <functional>
#include <string>

namespace vornstation {

enum class NoteKind { Submitted, StepDone, Held, Resumed, Completed, Failed, Canceled, Action };
const char* note_kind_name(NoteKind k);

// Why a card failed, in few enough classes to count them: the unit refused or failed
// a step, the unit was lost mid-job, an operator canceled, the stored content was bad,
// an operator failed a held job whose card was taken out.
constexpr char kFailUnit[] = "unit";
constexpr char kFailUnitLost[] = "unit_lost";
constexpr char kFailCanceled[] = "canceled";
constexpr char kFailContent[] = "content";
constexpr char kFailCardRemoved[] = "card_removed";

struct StationNote {
    NoteKind kind = NoteKind::Action;
    int64_t job = 0;           // 0: none (a unit's reset)
    std::string unit, step;    // empty: not known or not relevant
    int64_t ms = -1;           // a step's duration; -1 when none
    std::string reason;        // in words, as the job's record has it
    std::string reason_class;  // one of the kFail classes, for failed and held jobs
    std::string action, from;  // an operator's request and the caller's address
};

using NoteListener = std::function<void(const StationNote&)>;

}  // namespace vornstation

#endif
