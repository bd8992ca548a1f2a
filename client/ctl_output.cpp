/*
 * Turns client results into what vornctl prints and the exit status each result maps to. Output
 * goes to stdout either as plain "key: value" lines or, with --json, as one JSON object that is
 * built up field by field and printed once. Warnings and failures go to stderr, and the last
 * failure is kept so that it can become the JSON message. A JSON command calls begin, then outcome
 * through report, then the field calls, then conclude, which fills ok, exit and any error of
 * vornctl's own before finish prints the object. A progress callback draws on a terminal's stderr,
 * and end_progress closes its line.
 */
#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "client/ctl.h"
#include "contract/block_fields.h"
#include "contract/card_layout.h"

namespace vornctl {

using vornclient::ClientError;
using vornclient::Severity;

namespace {

// Zero-pads to at least digits hex digits after "0x": (31, 4) gives "0x001f".
std::string hex_text(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

const ExitInfo kExits[] = {
    {kExitOk, "OK", "done"},
    {kExitResult, "FAILED", "the daemon reported an error"},
    {kExitUsage, "USAGE", "bad arguments or input; nothing was sent"},
    {kExitNotRunning, "NOT_RUNNING", "daemon not running"},
    {kExitNoAnswer, "NOT_ANSWERING", "daemon not answering, busy or timed out"},
    {kExitCancelled, "CANCELLED", "canceled or stopped"},
    {kExitRefused, "REFUSED", "command not supported"},
    {kExitSystem, "SYSTEM", "system error (a call or a file write failed)"},
    {kExitNoCard, "NO_CARD", "no card in the unit, or none came within the wait"},
};

// What a result code means for one command, where the unit's status says more in
// that context than its class does.
enum class CardState { Any, Inside, None };
struct ContextWords {
    const char* step;
    uint8_t code;
    CardState card;
    const char* words;
};
// A meaning applies only when the step, the code and the card's presence all match, and Any
// ignores the status flag. For example, "feed" with RET_CLASS_5 gets its words only when the
// inserted bit is set.
const ContextWords kContextWords[] = {
    {"eject", RET_CLASS_3, CardState::None, "no card in the unit to eject"},
    {"void", RET_RW_1A, CardState::None, "no card at the antenna"},
    {"feed", RET_CLASS_5, CardState::Inside, "a card is already inside the unit; eject it first"},
    {"interim", RET_BADHEADER, CardState::Any,
     "only a blank card can become interim; this one is issued or not accepted"},
};

const char* context_words(const std::string& step, const vornclient::Reply& r) {
    const bool inside = (r.out.statflag & VORN_STAT_INSERTED) != 0;
    for (const ContextWords& w : kContextWords) {
        if (step != w.step || r.result.code != w.code) continue;
        if (w.card == CardState::Any || (w.card == CardState::Inside) == inside) return w.words;
    }
    return nullptr;
}

// The last failure said on stderr: the message of a --json object.
std::string g_last_failure;

// progress_bar's '#' literal must hold at least this many characters, since %.*s takes fill
// characters from it.
constexpr int kBarWidth = 40;
constexpr unsigned kImageSteps = VORN_IMAGE_PROGRESS_FULL;
constexpr unsigned kPageSteps = cardlay::kDataPages;  // a card read reports its data page
bool g_bar_open = false;                              // a bar line waits for its newline

}  // namespace

void warn(const std::string& msg) { std::fprintf(stderr, "vornctl: %s\n", msg.c_str()); }

// Kept so that conclude can use it as the JSON message.
void fail(const std::string& msg) {
    g_last_failure = msg;
    warn(msg);
}

const ExitInfo& exit_info(int status) {
    for (const ExitInfo& e : kExits)
        if (e.status == status) return e;
    return kExits[kExitResult];
}
const ExitInfo* exit_table_begin() { return std::begin(kExits); }
const ExitInfo* exit_table_end() { return std::end(kExits); }

std::string json_escape(const std::string& s) {
    std::string o = "\"";
    for (unsigned char ch : s) {
        switch (ch) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\t': o += "\\t"; break;
        default:
            if (ch < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                o += buf;
            } else {
                o += static_cast<char>(ch);
            }
        }
    }
    return o + "\"";
}

// In JSON mode, a key set again replaces its value in place and keeps its first position. In plain
// mode the human text is printed at once, in call order.
void Output::add(const std::string& key, const std::string& json_value, const std::string& human) {
    if (json_) {
        for (auto& f : fields_)
            if (f.first == key) {
                f.second = json_value;
                return;
            }
        fields_.emplace_back(key, json_value);
    } else {
        std::printf("%s: %s\n", key.c_str(), human.c_str());
    }
}

void Output::num(const std::string& key, uint64_t v) { add(key, std::to_string(v), std::to_string(v)); }
// JSON gets the decimal value and plain text the hex form: 31 with 2 digits appears as 31 in JSON
// and as "0x1f" on screen.
void Output::hex(const std::string& key, uint64_t v, int digits) { add(key, std::to_string(v), hex_text(v, digits)); }
void Output::str(const std::string& key, const std::string& v) { add(key, json_escape(v), v); }
void Output::flag(const std::string& key, bool v) { add(key, v ? "true" : "false", v ? "yes" : "no"); }

void Output::bytes(const std::string& key, const uint8_t* p, size_t n) {
    std::string h;
    for (size_t i = 0; i < n; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        h += buf;
    }
    add(key, json_escape(h), h);
}

std::string Output::value(const std::string& key) const {
    for (const auto& f : fields_)
        if (f.first == key) return f.second;
    return {};
}

// Puts command first and the outcome keys in a fixed order with null placeholders. Only missing
// keys are filled, so the second call from conclude overwrites nothing.
void Output::seed() {
    if (!json_) return;
    add("command", json_escape(command_), "");
    for (const char* key : {"ok", "exit", "result", "name", "text", "error", "message"})
        if (value(key).empty()) add(key, "null", "");
}

void Output::begin(const std::string& command) {
    command_ = command;
    seed();
}

// Records whether the daemon answered, the exit status its result maps to, and whether the result
// was plainly OK, for conclude. error and message are added only for a client-side failure.
void Output::outcome(const vornclient::Result& r) {
    if (!json_) return;
    daemon_result_ = r.error == ClientError::None;
    result_exit_ = exit_code(r);
    result_plain_ok_ = daemon_result_ && r.severity() == Severity::Ok;
    add("result", daemon_result_ ? std::to_string(r.code) : "null", "");
    add("name", json_escape(r.name), "");
    add("text", json_escape(r.text), "");
    if (daemon_result_) return;
    add("error", json_escape(r.name), "");
    add("message", json_escape(r.detail.empty() ? r.text : std::string(r.text) + ": " + r.detail), "");
}

void Output::conclude(int exit_status) {
    if (!json_) return;
    seed();
    add("ok", exit_status == kExitOk ? "true" : "false", "");
    add("exit", std::to_string(exit_status), "");
    // A failure of vornctl's own (bad input, a file it could not write after a good
    // read) is named as such, never left beside a daemon result that reads as done.
    const bool said = daemon_result_ ? !result_plain_ok_ || result_exit_ == exit_status : result_exit_ != kExitOk;
    if (exit_status != kExitOk && !said) {
        const ExitInfo& e = exit_info(exit_status);
        add("result", "null", "");
        add("name", json_escape(e.name), "");
        add("text", json_escape(e.text), "");
        add("error", json_escape(e.name), "");
        add("message", json_escape(g_last_failure.empty() ? e.text : g_last_failure), "");
    } else if (exit_status != kExitOk && !g_last_failure.empty() && value("message") == "null") {
        add("message", json_escape(g_last_failure), "");
    }
    finish();
}

// Keys are escaped and values are already JSON text. Clearing the fields makes a second call print
// nothing.
void Output::finish() {
    if (!json_ || fields_.empty()) return;
    std::string o = "{";
    for (size_t i = 0; i < fields_.size(); ++i)
        o += (i ? ", " : "") + json_escape(fields_[i].first) + ": " + fields_[i].second;
    std::printf("%s}\n", o.c_str());
    fields_.clear();
}

// Client errors decide first. A daemon answer then maps by severity, and a warning counts as
// success.
int exit_code(const vornclient::Result& r) {
    switch (r.error) {
    case ClientError::None: break;
    case ClientError::NoBlock:
    case ClientError::NotRunning:
    case ClientError::DaemonGone: return kExitNotRunning;
    case ClientError::NotAnswering:
    case ClientError::Busy:
    case ClientError::Locked:
    case ClientError::TimedOut: return kExitNoAnswer;
    case ClientError::Refused: return kExitRefused;
    case ClientError::Withdrawn: return kExitCancelled;
    case ClientError::BadInput: return kExitUsage;
    case ClientError::System: return kExitSystem;
    case ClientError::UnitLost:
    case ClientError::PartialRead: return kExitResult;
    }
    switch (r.severity()) {
    case Severity::Ok:
    case Severity::Warning: return kExitOk;
    case Severity::Cancelled: return kExitCancelled;
    case Severity::Error: break;
    }
    return kExitResult;
}

// With final false, a successful reply only warns if it carries a warning, and it adds no fields;
// a failure is reported in full either way. The progress line is closed first so that messages
// start on their own line.
int report(Ctx& c, const char* step, const vornclient::Reply& r, bool final) {
    end_progress();
    const vornclient::Result& res = r.result;
    Output& o = *c.out;
    const std::string code = hex_text(res.code, 2);
    if (!final && r.ok()) {
        if (res.severity() == Severity::Warning)
            warn(std::string(step) + ": warning: " + res.name + " (" + code + "): " + res.text);
        return kExitOk;
    }
    o.outcome(res);
    if (res.error != ClientError::None) {
        fail(std::string(step) + ": " + res.text + (res.detail.empty() ? "" : ": " + res.detail));
        return exit_code(res);
    }
    // In JSON mode, outcome has already set these three keys.
    if (!o.json()) {
        o.hex("result", res.code, 2);
        o.str("name", res.name);
        o.str("text", res.text);
    }
    o.hex("retsub", res.sub, 2);
    const Severity s = res.severity();
    const char* meaning = s == Severity::Ok ? nullptr : context_words(step, r);
    if (meaning) o.str("meaning", meaning);
    const std::string said = std::string(step) + ": " + (s == Severity::Warning ? "warning: " : "") + res.name + " (" +
                             code + "): " + res.text + (meaning ? std::string("; ") + meaning : "");
    if (s == Severity::Warning)
        warn(said);
    else if (s != Severity::Ok)
        fail(said);
    return exit_code(res);
}

void report_status(Ctx& c, const vornclient::Outputs& s) {
    Output& o = *c.out;
    o.hex("rps1", s.rps1, 2);
    o.hex("rps2", s.rps2, 2);
    o.hex("rps3", s.rps3, 2);
    o.hex("statflag", s.statflag, 2);
    o.flag("alive", s.statflag & VORN_STAT_ALIVE);
    o.flag("empty", s.statflag & VORN_STAT_EMPTY);
    o.flag("inserted", s.statflag & VORN_STAT_INSERTED);
}

void report_header(Ctx& c, const vornclient::Reply& r) {
    // Any code other than RET_BLANK or RET_INTERIM is shown as issued.
    const char* cls = r.result.code == RET_BLANK ? "blank" : r.result.code == RET_INTERIM ? "interim" : "issued";
    c.out->str("class", cls);
    report_counters(c, r.out);
}

void report_counters(Ctx& c, const vornclient::Outputs& s) {
    Output& o = *c.out;
    o.hex("serialno", s.serialno, 8);
    o.hex("cardconf", s.cardconf, 8);
    o.hex("counta", s.counta, 4);
    o.hex("countb", s.countb, 4);
    o.hex("countc", s.countc, 4);
    o.hex("countd", s.countd, 4);
    // The void flag is the low bit of countc. An unfinished write is counta below countb, the same
    // test the write command makes.
    o.flag("void", s.countc & 1);
    o.flag("unfinished_write", s.counta < s.countb);
    o.bytes("apptag", s.apptag.data(), s.apptag.size());
    o.hex("appgen", s.appgen, 4);
}

// A command that shows how far it has come gets a bar; any other that runs for
// more than a second shows the seconds it has been running.
vornclient::Client::ProgressFn progress_bar(bool enabled) {
    if (!enabled || !isatty(STDERR_FILENO)) return nullptr;
    return [](const vornclient::Progress& p) {
        const vornclient::CommandInfo* ci = vornclient::command_info(p.cmd);
        const vornclient::ProgressField field = ci ? ci->progress : vornclient::ProgressField::None;
        // A command with no progress field, or one not yet started, shows elapsed seconds instead;
        // 0 s is skipped, so a quick command prints nothing.
        if (field == vornclient::ProgressField::None || !p.started) {
            if (p.elapsed_s == 0) return;
            std::fprintf(stderr, "\r%s: %u s", ci ? ci->text : "working", p.elapsed_s);
            g_bar_open = true;
            std::fflush(stderr);
            return;
        }
        const bool image = field == vornclient::ProgressField::Image;
        // Image progress comes from progress and a card read's page from retsub, both capped at
        // the step count. With 3 of 8 steps done, the bar fills 3*40/8 = 15 characters and shows
        // 37%.
        unsigned done = image ? p.progress : p.retsub;
        const unsigned steps = image ? kImageSteps : kPageSteps;
        if (done > steps) done = steps;
        const int fill = static_cast<int>(done * kBarWidth / steps);
        std::fprintf(stderr, "\r[%.*s%*s] %3u%%", fill, "########################################", kBarWidth - fill,
                     "", done * 100 / steps);
        // A finished bar ends its own line; an unfinished one is left open for end_progress.
        g_bar_open = done != steps;
        if (!g_bar_open) std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

// Adds the newline that an open bar or seconds line still lacks, so the next stderr message does
// not land on it.
void end_progress() {
    if (g_bar_open) std::fputc('\n', stderr);
    g_bar_open = false;
}

}  // namespace vornctl
