/*
 * Gives each note kind the name log lines use; Action, and any value outside the enum, falls
 * through to "action".
 */
#include "station/job/station_note.h"

namespace vornstation {

const char* note_kind_name(NoteKind k) {
    switch (k) {
    case NoteKind::Submitted: return "submitted";
    case NoteKind::StepDone: return "step_done";
    case NoteKind::Held: return "held";
    case NoteKind::Resumed: return "resumed";
    case NoteKind::Completed: return "completed";
    case NoteKind::Failed: return "failed";
    case NoteKind::Canceled: return "canceled";
    case NoteKind::Action: break;
    }
    return "action";
}

}  // namespace vornstation
