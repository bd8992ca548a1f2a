#include <unistd.h>

#include <cstdio>

#include "client/ctl.h"

namespace vornctl {

using vornclient::ClientError;
using vornclient::Severity;

namespace {

std::string hex_text(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

constexpr int kBarWidth = 40;
constexpr unsigned kImageSteps = 256;  // progress runs 0..256 over an image transfer
constexpr unsigned kPageSteps = 15;    // data pages 1..15 of a card read
bool g_bar_open = false;               // a bar line waits for its newline

}  // namespace

void fail(const std::string& msg) { std::fprintf(stderr, "vornctl: %s\n", msg.c_str()); }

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

void Output::finish() {
    if (!json_ || fields_.empty()) return;
    std::string o = "{";
    for (size_t i = 0; i < fields_.size(); ++i)
        o += (i ? ", " : "") + json_escape(fields_[i].first) + ": " + fields_[i].second;
    std::printf("%s}\n", o.c_str());
    fields_.clear();
}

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

int report(Ctx& c, const char* step, const vornclient::Reply& r, bool final) {
    const vornclient::Result& res = r.result;
    Output& o = *c.out;
    if (!final && r.ok()) {
        if (res.severity() == Severity::Warning)
            fail(std::string(step) + ": warning: " + res.name + " (" + hex_text(res.code, 2) + "): " + res.text);
        return kExitOk;
    }
    if (res.error != ClientError::None) {
        if (o.json()) {
            o.str("error", res.name);
            o.str("message", res.detail.empty() ? res.text : std::string(res.text) + ": " + res.detail);
        }
        fail(std::string(step) + ": " + res.text + (res.detail.empty() ? "" : ": " + res.detail));
        return exit_code(res);
    }
    o.hex("result", res.code, 2);
    o.str("name", res.name);
    o.str("text", res.text);
    o.hex("retsub", res.sub, 2);
    const Severity s = res.severity();
    if (s != Severity::Ok)
        fail(std::string(step) + ": " + (s == Severity::Warning ? "warning: " : "") + res.name + " (" +
             hex_text(res.code, 2) + "): " + res.text);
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
    const char* cls = r.result.code == vornclient::kRetBlank     ? "blank"
                      : r.result.code == vornclient::kRetInterim ? "interim"
                                                                 : "issued";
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
    o.flag("void", s.countc & 1);
    o.flag("unfinished_write", s.counta < s.countb);
    o.bytes("apptag", s.apptag.data(), s.apptag.size());
    o.hex("appgen", s.appgen, 4);
}

vornclient::Client::ProgressFn progress_bar(bool enabled) {
    if (!enabled || !isatty(STDERR_FILENO)) return nullptr;
    return [](const vornclient::Progress& p) {
        const vornclient::CommandInfo* ci = vornclient::command_info(p.cmd);
        if (!ci || ci->progress == vornclient::ProgressField::None || !p.started) return;
        const bool image = ci->progress == vornclient::ProgressField::Image;
        unsigned done = image ? p.progress : p.retsub;
        const unsigned steps = image ? kImageSteps : kPageSteps;
        if (done > steps) done = steps;
        const int fill = static_cast<int>(done * kBarWidth / steps);
        std::fprintf(stderr, "\r[%.*s%*s] %3u%%", fill, "########################################",
                     kBarWidth - fill, "", done * 100 / steps);
        g_bar_open = done != steps;
        if (!g_bar_open) std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

void end_progress() {
    if (g_bar_open) std::fputc('\n', stderr);
    g_bar_open = false;
}

}  // namespace vornctl
