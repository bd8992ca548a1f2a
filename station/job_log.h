// The station's machine-readable log: one line per job event or operator action on
// standard error (the journal under systemd), in logfmt or JSON.
#ifndef VORN_STATION_JOB_LOG_H
#define VORN_STATION_JOB_LOG_H

#include <cstdio>
#include <string>

#include "station/job/station_note.h"

namespace vornstation {

enum class LogFormat { Logfmt, Json };
constexpr char kLogFormats[] = "logfmt or json";
bool log_format_from_name(const std::string& name, LogFormat* f);

// The note as one line, without its newline. Fields that do not apply are left out.
std::string format_note(const StationNote& n, LogFormat f);
// A listener writing each note as one line to `out`, whole lines even from many threads.
NoteListener log_notes_to(FILE* out, LogFormat f);

}  // namespace vornstation

#endif
