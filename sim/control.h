// Line commands that script a running Unit, as vornsim takes them on its control
// channel: "offer 2000", "fault silence 3", "power-off 2000", "status", ...
#ifndef VORNSIM_CONTROL_H
#define VORNSIM_CONTROL_H

#include <string>

#include "sim/unit.h"

namespace vornsim {

// Runs one command line on the unit and returns the one-line answer: "ok", the
// status line, the help text, or "error: ..." for a line it cannot take (the unit is
// then left as it was).
std::string run_control_line(Unit& unit, const std::string& line);

const char* control_help();
// A whole word as a number (decimal, or hex with 0x) within [lo, hi].
bool control_number(const std::string& w, long lo, long hi, long* out);
const char* position_name(CardPosition p);

}  // namespace vornsim

#endif
