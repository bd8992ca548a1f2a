/*
 * Parses one whitespace-split control line and applies it to a Unit. run_control_line matches the
 * first word together with an exact word count. It checks every number through control_number
 * before calling the unit, so a rejected line changes nothing. Fault lines go to fault_command,
 * which finds the kind in kFaultNames and fills the field that kind uses (byte, length or ms),
 * taking a default when the argument is absent. status_line turns a printer snapshot and the
 * unit's counters into one line.
 */
#include "sim/control.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace vornsim {

namespace {

struct FaultName {
    const char* name;
    FaultKind kind;
};
// The loop below scans every entry without stopping, so the last match would win; the names are
// all distinct.
const FaultName kFaultNames[] = {
    {"silence", FaultKind::Silence},   {"refuse", FaultKind::Refuse},     {"noise", FaultKind::Noise},
    {"badcheck", FaultKind::BadCheck}, {"short", FaultKind::ShortLength}, {"power", FaultKind::PowerLoss},
    {"stall", FaultKind::Stall},       {"late", FaultKind::Late},         {"duplicate", FaultKind::Duplicate},
};

// A stall or late reply just past the host's reply window, as a slow adapter makes it.
constexpr long kDefaultDelayMs = 1500;
// Default blackout, in ms, for a power fault given no duration.
constexpr long kDefaultDarkMs = 2000;

// Keeps the split words so the helpers can treat a missing trailing word as absent.
struct Args {
    std::vector<std::string> words;
    size_t size() const { return words.size(); }
};

// A status byte: a number, or a single character as the unit sends it ('3', 'a').
bool status_byte(const std::string& w, uint8_t* out) {
    long v = 0;
    // A one-character word is the raw byte, not a digit: '3' gives 0x33. The number 3 has to be
    // written as "03" or "0x03" to reach control_number.
    if (w.size() == 1) {
        *out = static_cast<uint8_t>(w[0]);
        return true;
    }
    if (!control_number(w, 0, 255, &v)) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

// The optional numeric argument at index i, or def when absent.
bool optional(const Args& a, size_t i, long lo, long hi, long def, long* out) {
    // Only a missing word falls back to def; a word that is present but malformed or out of range
    // fails.
    if (a.size() <= i) {
        *out = def;
        return true;
    }
    return control_number(a.words[i], lo, hi, out);
}

std::string status_line(Unit& unit) {
    const PrinterSnapshot s = unit.printer();
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "card=%s hopper=%d open=%d waiting=%d busy=%d rps1=0x%02x rps2=0x%02x "
                  "rps3=0x%02x frames=%zu enq=%zu prints=%d image-errors=%d",
                  position_name(s.card), s.hopper, s.open, s.waiting_for_card, s.busy, s.rps1, s.rps2, s.rps3,
                  unit.frames().size(), unit.enq_count(), s.prints, s.image_errors);
    return buf;
}

std::string fault_command(Unit& unit, const Args& a) {
    if (a.size() < 2) return "error: fault needs a kind";
    const FaultName* fn = nullptr;
    for (const FaultName& f : kFaultNames)
        if (a.words[1] == f.name) fn = &f;
    if (!fn) return "error: unknown fault '" + a.words[1] + "'";
    Fault f;
    f.kind = fn->kind;
    long count = 0, arg = 0;
    // Count defaults to 1 and must be at least 1, so "fault silence 0" is rejected.
    if (!optional(a, 2, 1, INT_MAX, 1, &count)) return "error: bad count";
    f.count = static_cast<int>(count);
    switch (f.kind) {
    case FaultKind::Refuse:
        // The current f.byte is passed as the default, so leaving out the byte keeps the value the
        // Fault started with.
        if (!optional(a, 3, 0, 255, f.byte, &arg)) return "error: bad refusal byte";
        f.byte = static_cast<uint8_t>(arg);
        break;
    case FaultKind::Noise:
        // Noise length is 1-255 with a default of 3, and its byte is always set to 0xFF.
        if (!optional(a, 3, 1, 255, 3, &arg)) return "error: bad noise length";
        f.length = static_cast<int>(arg);
        f.byte = 0xFF;
        break;
    case FaultKind::ShortLength:
        if (!optional(a, 3, 0, 255, 1, &arg)) return "error: bad length byte";
        f.length = static_cast<int>(arg);
        break;
    case FaultKind::PowerLoss:
    case FaultKind::Stall:
    case FaultKind::Late:
        // Power loss defaults to 2000 ms, stall and late to 1500 ms; "fault late 2 0" gives two
        // replies with no delay.
        if (!optional(a, 3, 0, INT_MAX, f.kind == FaultKind::PowerLoss ? kDefaultDarkMs : kDefaultDelayMs, &arg))
            return "error: bad duration";
        f.ms = static_cast<int>(arg);
        break;
    // The other kinds take only a count, and any further words are ignored.
    default: break;
    }
    unit.add_fault(f);
    return "ok";
}

}  // namespace

// A whole word as a number (decimal, or hex with 0x) within [lo, hi].
bool control_number(const std::string& w, long lo, long hi, long* out) {
    // strtol would accept an empty word, with end already at the terminator and a value of 0.
    if (w.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-0 octal, so "010" is 8; a leading '-' is accepted
    // where lo allows it.
    const long v = std::strtol(w.c_str(), &end, 0);
    // errno catches out-of-range values, and the end check rejects trailing text such as "12ms".
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

const char* position_name(CardPosition p) {
    switch (p) {
    case CardPosition::None: return "none";
    case CardPosition::AtSlot: return "slot";
    case CardPosition::Printing: return "printing";
    case CardPosition::AtAntenna: return "antenna";
    case CardPosition::Held: return "held";
    case CardPosition::Ejected: return "ejected";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

const char* control_help() {
    return "commands: offer [MS] | remove | hopper N | status | set-status RPS2 RPS3 [N] | "
           "clear-status | busy POLLS [MS] | fault silence|refuse|noise|badcheck|short|power|"
           "stall|late|duplicate [N [ARG]] | clear-faults | power-off MS | power-on | stall MS | help";
}

std::string run_control_line(Unit& unit, const std::string& line) {
    Args a;
    std::istringstream in(line);
    // Runs of whitespace collapse, so "offer   5" is two words.
    for (std::string w; in >> w;) a.words.push_back(w);
    if (a.size() == 0) return "error: empty command";
    const std::string& cmd = a.words[0];
    long v = 0, w = 0, n = 0;
    if (cmd == "help") return control_help();
    if (cmd == "status" && a.size() == 1) return status_line(unit);
    if (cmd == "offer" && a.size() <= 2) {
        // The delay defaults to 0. offer_card refuses when a card is already present.
        if (!optional(a, 1, 0, INT_MAX, 0, &v)) return "error: bad delay";
        return unit.offer_card(static_cast<int>(v)) ? "ok" : "error: a card is already there";
    }
    if (cmd == "remove" && a.size() == 1) {
        unit.remove_card();
        return "ok";
    }
    if (cmd == "hopper" && a.size() == 2) {
        if (!control_number(a.words[1], 0, INT_MAX, &v)) return "error: bad card count";
        unit.set_hopper(static_cast<int>(v));
        return "ok";
    }
    if (cmd == "set-status" && (a.size() == 3 || a.size() == 4)) {
        uint8_t r2 = 0, r3 = 0;
        if (!status_byte(a.words[1], &r2) || !status_byte(a.words[2], &r3)) return "error: bad status byte";
        // The count defaults to -1, which is also the lowest value accepted.
        if (!optional(a, 3, -1, INT_MAX, -1, &n)) return "error: bad count";
        unit.set_status(r2, r3, static_cast<int>(n));
        return "ok";
    }
    if (cmd == "clear-status" && a.size() == 1) {
        unit.clear_status();
        return "ok";
    }
    if (cmd == "busy" && (a.size() == 2 || a.size() == 3)) {
        // POLLS is required; MS is optional and defaults to 0.
        if (!control_number(a.words[1], 0, INT_MAX, &v) || !optional(a, 2, 0, INT_MAX, 0, &w))
            return "error: bad busy time";
        unit.set_busy(static_cast<int>(v), static_cast<int>(w));
        return "ok";
    }
    // The word count is not checked here; fault_command checks its own arguments.
    if (cmd == "fault") return fault_command(unit, a);
    if (cmd == "clear-faults" && a.size() == 1) {
        unit.clear_faults();
        return "ok";
    }
    if (cmd == "stall" && a.size() == 2) {
        if (!control_number(a.words[1], 0, INT_MAX, &v)) return "error: bad duration";
        // The fault is built directly, so its count is whatever Fault starts with, not the 1 that
        // "fault stall" sets.
        Fault f;
        f.kind = FaultKind::Stall;
        f.ms = static_cast<int>(v);
        unit.add_fault(f);
        return "ok";
    }
    if (cmd == "power-off" && a.size() == 2) {
        if (!control_number(a.words[1], 0, INT_MAX, &v)) return "error: bad duration";
        unit.power_off(static_cast<int>(v));
        return "ok";
    }
    if (cmd == "power-on" && a.size() == 1) {
        unit.power_on();
        return "ok";
    }
    // Also the answer for a known command given the wrong number of words.
    return "error: unknown command or wrong arguments: " + line;
}

}  // namespace vornsim
