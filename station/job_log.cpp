/*
 * Writes station notes as one line each, in logfmt or JSON, through a listener that appends to a
 * file. fields_of picks and orders the fields for both formats, format_note renders them, and
 * log_notes_to wraps that in a listener.
 */
#include "station/job_log.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornstation {

namespace {

using Field = std::pair<const char*, std::string>;

// The note's fields in a fixed order, the ones that apply only; numbers as text.
std::vector<std::pair<Field, bool>> fields_of(const StationNote& n) {
    std::vector<std::pair<Field, bool>> out;  // the flag: a number
    const auto text = [&](const char* k, const std::string& v) {
        if (!v.empty()) out.push_back({{k, v}, false});
    };
    text("event", note_kind_name(n.kind));
    // Job 0 and ms -1 mean none, so both are left out; numbers are flagged so they stay unquoted.
    if (n.job > 0) out.push_back({{"job", std::to_string(n.job)}, true});
    text("unit", n.unit);
    text("step", n.step);
    if (n.ms >= 0) out.push_back({{"ms", std::to_string(n.ms)}, true});
    text("reason", n.reason);
    text("class", n.reason_class);
    text("action", n.action);
    text("from", n.from);
    return out;
}

// logfmt: bare when the value has no space, quote, '=' or control byte; otherwise quoted
// with backslash escapes, so that a reason in words stays one field.
std::string logfmt_value(const std::string& v) {
    // An empty value starts as not bare and comes out as "". A reason such as card "x" jams comes
    // out quoted with its inner quotes escaped.
    bool bare = !v.empty();
    for (unsigned char c : v)
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) bare = false;
    if (bare) return v;
    std::string q = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\')
            q += '\\', q += static_cast<char>(c);
        else if (c == '\n')
            q += "\\n";
        else if (c < ' ' || c == 0x7f)
            q += ' ';
        else
            q += static_cast<char>(c);
    }
    return q + "\"";
}

}  // namespace

bool log_format_from_name(const std::string& name, LogFormat* f) {
    if (name == "logfmt")
        *f = LogFormat::Logfmt;
    else if (name == "json")
        *f = LogFormat::Json;
    else
        return false;
    return true;
}

std::string format_note(const StationNote& n, LogFormat f) {
    const auto fields = fields_of(n);
    if (f == LogFormat::Json) {
        nlohmann::ordered_json j;
        for (const auto& [kv, number] : fields) {
            if (number)
                j[kv.first] = std::stoll(kv.second);
            else
                j[kv.first] = kv.second;
        }
        // Invalid UTF-8 is replaced rather than thrown on, so a note with a bad reason is still
        // logged.
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string line;
    for (const auto& [kv, number] : fields) {
        if (!line.empty()) line += ' ';
        line += std::string(kv.first) + "=" + (number ? kv.second : logfmt_value(kv.second));
    }
    return line;
}

NoteListener log_notes_to(FILE* out, LogFormat f) {
    // The mutex is shared by every copy of the listener, so lines written through it never
    // interleave; each line is formatted before locking and flushed as soon as it is written.
    auto mu = std::make_shared<std::mutex>();
    return [out, f, mu](const StationNote& n) {
        const std::string line = format_note(n, f) + "\n";
        std::lock_guard<std::mutex> lock(*mu);
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
    };
}

}  // namespace vornstation
