// `vornctl issue` (one card) and `vornctl issue-batch FILE` (one card per line of a
// JSON-lines file, journalled so that running it again resumes where it stopped).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/card_issue.h"
#include "client/ctl.h"
#include "client/holder_entry.h"
#include "client/issue_journal.h"

namespace vornctl {

using vornclient::IssueEvent;
using vornclient::IssuePolicy;
using vornclient::IssueRequest;
using vornclient::IssueResult;
using vornclient::IssueStep;
using vornclient::IssueVerdict;

namespace {

// Upper bounds for --max-refused and for --hopper-wait in seconds; 86400 s becomes 86,400,000 ms,
// which still fits the int field.
constexpr uint64_t kMaxRefusedLimit = 100;
constexpr uint64_t kMaxHopperWaitSec = 86400;
constexpr int kMsPerSec = 1000;

struct ClassName {
    const char* name;
    vornclient::CardClass cls;
};
const ClassName kAllowable[] = {
    {"blank", vornclient::CardClass::Blank},
    {"interim", vornclient::CardClass::Interim},
    {"issued", vornclient::CardClass::Issued},
    {"void", vornclient::CardClass::Void},
};

// "blank,interim,..." to policy bits.
bool parse_allowed(const std::string& s, unsigned* bits) {
    *bits = 0;
    // Splits on commas, one word per pass. An empty word, from an empty string or a doubled or
    // trailing comma, matches no entry and fails the whole parse. For "blank,void" the first pass
    // takes "blank" up to the comma, and the second takes "void" and stops at npos. A repeated
    // word only sets the same bit again.
    size_t at = 0;
    while (at <= s.size()) {
        const size_t comma = s.find(',', at);
        const std::string word = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool found = false;
        for (const ClassName& c : kAllowable)
            if (word == c.name) {
                *bits |= vornclient::class_bit(c.cls);
                found = true;
            }
        if (!found) return false;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return *bits != 0;
}

bool policy_from_args(const Args& a, IssuePolicy* p) {
    // Only a bad --allow is reported here; each numeric option is checked by opt_number against
    // its upper bound, with the field's present value passed in.
    if (a.has("allow") && !parse_allowed(a.opts.at("allow"), &p->allowed)) {
        fail(a.command + ": --allow wants card classes from blank,interim,issued,void");
        return false;
    }
    p->verify = !a.has("no-verify");
    p->print_first = a.has("print-first");
    uint64_t refused, wait_s;
    // The hopper wait goes through whole seconds: the present value is divided by 1000 before the
    // check, and the result is multiplied by 1000 after it, so 30 s becomes 30000 ms.
    if (!opt_number(a, "max-refused", kMaxRefusedLimit, static_cast<uint64_t>(p->max_refused), &refused) ||
        !opt_number(a, "hopper-wait", kMaxHopperWaitSec, static_cast<uint64_t>(p->hopper_wait_ms / kMsPerSec), &wait_s))
        return false;
    p->max_refused = static_cast<int>(refused);
    p->hopper_wait_ms = static_cast<int>(wait_s) * kMsPerSec;
    return true;
}

// Steps of a job without faults, for the progress line.
constexpr int kPlainSteps = 6;

// One line per finished step (plain), or one line rewritten in place (terminal).
vornclient::IssueCallback step_printer(bool enabled, const std::string& prefix) {
    if (!enabled) return nullptr;
    const bool tty = isatty(STDERR_FILENO);
    // The finished-step count lives behind a shared_ptr, so every copy of the callback advances
    // the same counter.
    auto count = std::make_shared<int>(0);
    return [tty, prefix, count](const IssueEvent& e) {
        const char* name = vornclient::issue_step_name(e.step);
        // On a terminal one line is redrawn each time: a carriage return, then erase-line, then
        // one '#' per finished step, capped at kPlainSteps and padded to that width. After two
        // finished steps the line reads "[##    ] name".
        if (tty) {
            if (e.finished) ++*count;
            const int done = *count > kPlainSteps ? kPlainSteps : *count;
            std::fprintf(stderr, "\r\033[K%s[%.*s%*s] %s%s%s", prefix.c_str(), done, "######", kPlainSteps - done, "",
                         name, e.note.empty() ? "" : ": ", e.note.c_str());
            std::fflush(stderr);
            return;
        }
        // Without a terminal, an unfinished step prints only if it has a note. A finished step
        // prints its result, its time and its note; its record is dereferenced, so it must be set.
        if (!e.finished) {
            if (!e.note.empty()) std::fprintf(stderr, "%s%s: %s\n", prefix.c_str(), name, e.note.c_str());
            return;
        }
        const vornclient::StepRecord& r = *e.record;
        std::fprintf(stderr, "%s%s: %s, %u ms%s%s\n", prefix.c_str(), name, r.result.name, r.ms,
                     r.note.empty() ? "" : ", ", r.note.c_str());
    };
}

// Clears the redrawn line on a terminal so that the next message starts at column zero.
void end_step_line() {
    if (isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);
}

std::string steps_text(const IssueResult& r) {
    std::string s;
    for (const vornclient::StepRecord& st : r.steps)
        s += (s.empty() ? "" : " ") + std::string(vornclient::issue_step_name(st.step)) + "=" + st.result.name + "/" +
             std::to_string(st.ms) + "ms";
    return s;
}

// Every verdict other than Issued or Cancelled gives kExitResult.
int verdict_exit(const IssueResult& r) {
    switch (r.verdict) {
    case IssueVerdict::Issued: return kExitOk;
    case IssueVerdict::Cancelled: return kExitCancelled;
    case IssueVerdict::Failed: break;
    }
    return kExitResult;
}

void report_issue(Ctx& c, const IssueResult& r) {
    Output& o = *c.out;
    o.str("verdict", vornclient::issue_verdict_name(r.verdict));
    if (!r.reason.empty()) o.str("reason", r.reason);
    o.str("class_before", vornclient::card_class_name(r.class_before));
    o.str("card", vornclient::card_state_name(r.card));
    o.num("refused", static_cast<uint64_t>(r.refused));
    if (r.first_bad_block >= 0) o.num("first_bad_block", static_cast<uint64_t>(r.first_bad_block));
    o.str("steps", steps_text(r));
    o.num("total_ms", r.total_ms);
    report_counters(c, r.after);
}

// The holder of `vornctl issue`, from its options as a batch line would give them.
bool holder_from_args(const Args& a, Holder* h) {
    // Builds the same JSON object a batch line holds, so that parse_holder checks both kinds of
    // holder alike. Option names become keys with '-' turned into '_', so --tag-hex becomes
    // "tag_hex".
    nlohmann::json j = nlohmann::json::object();
    if (!a.positional.empty()) j["dump"] = a.positional[0];
    for (const char* k : {"tag", "tag-hex", "record", "data", "data-hex", "picture", "window"}) {
        std::string key = k;
        for (char& ch : key)
            if (ch == '-') ch = '_';
        if (a.has(k)) j[key] = a.opts.at(k);
    }
    for (const char* k : {"gen", "generation", "threshold"}) {
        uint64_t v;
        if (!a.has(k)) continue;
        if (!opt_number(a, k, 0xFFFF, 0, &v)) return false;
        j[k] = v;
    }
    std::string why;
    if (parse_holder(j.dump(), "", h, &why)) return true;
    fail("issue: " + why + "; nothing was sent");
    return false;
}

// The picture is a raw pointer into the Holder, so the Holder must outlive every use of the
// request.
IssueRequest request_for(const Holder& h, const IssuePolicy& p) {
    IssueRequest q;
    q.content = h.content;
    q.picture.image = h.picture.get();
    q.picture.window = h.window;
    q.policy = p;
    return q;
}

// Ctrl-C during a batch: the card under way is finished, then the batch stops.
volatile sig_atomic_t g_stop_batch = 0;
// The handler only sets the flag and calls write with fixed text. sizeof minus one leaves out the
// terminating NUL.
const char kStopNote[] = "\nvornctl: stopping after this card (run the batch again to go on)\n";
void on_batch_sigint(int) {
    g_stop_batch = 1;
    ssize_t n = write(STDERR_FILENO, kStopNote, sizeof kStopNote - 1);
    (void)n;
}

// The line number is the key under which the journal keeps this holder's state.
struct BatchLine {
    int number = 0;
    Holder holder;
};

// Every line is checked before the first card is fed, so a bad line costs no card.
bool load_batch(const std::string& path, std::vector<BatchLine>* lines) {
    std::ifstream in(path);
    if (!in) {
        fail("issue-batch: " + path + ": cannot be read; nothing was sent");
        return false;
    }
    // The batch file's directory is passed to parse_holder for every line: "jobs/a.jsonl" gives
    // "jobs", and a bare file name gives an empty base.
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string text;
    // Blank lines are skipped but still counted, so the line numbers, and with them the journal
    // keys, match the file.
    for (int n = 1; std::getline(in, text); ++n) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        BatchLine l;
        l.number = n;
        std::string why;
        if (!parse_holder(text, base, &l.holder, &why)) {
            fail("issue-batch: " + path + " line " + std::to_string(n) + ": " + why + "; nothing was sent");
            return false;
        }
        if (l.holder.id.empty()) l.holder.id = "line " + std::to_string(n);
        lines->push_back(std::move(l));
    }
    if (lines->empty()) fail("issue-batch: " + path + " holds no holder; nothing was sent");
    return !lines->empty();
}

// earlier counts lines the journal already shows as issued or failed, and left counts lines not
// finished in this run. ms sums the times of issued cards only.
struct Summary {
    int issued = 0, failed = 0, earlier = 0, left = 0;
    uint64_t ms = 0;
    std::vector<std::string> failures;
};

void report_summary(Ctx& c, const Summary& s) {
    Output& o = *c.out;
    o.num("issued", static_cast<uint64_t>(s.issued));
    o.num("failed", static_cast<uint64_t>(s.failed));
    o.num("done_before", static_cast<uint64_t>(s.earlier));
    o.num("left", static_cast<uint64_t>(s.left));
    // Average over issued cards only: 9000 ms over 3 cards gives 3000. With none issued it gives
    // 0, which also avoids dividing by zero.
    o.num("ms_per_card", s.issued ? s.ms / static_cast<uint64_t>(s.issued) : 0);
    std::string f;
    for (const std::string& x : s.failures) f += (f.empty() ? "" : "; ") + x;
    if (!f.empty()) o.str("failures", f);
}

}  // namespace

int cmd_issue(Ctx& c) {
    IssuePolicy p;
    Holder h;
    if (!policy_from_args(c.args, &p) || !holder_from_args(c.args, &h)) return kExitUsage;
    IssueRequest q = request_for(h, p);
    // Steps are printed unless the output is JSON and stderr is not a terminal.
    q.on_step = step_printer(!c.args.json || isatty(STDERR_FILENO), "");
    const IssueResult r = vornclient::issue_card(*c.client, q);
    end_step_line();
    report_issue(c, r);
    if (!r.ok()) fail("issue: " + std::string(vornclient::issue_verdict_name(r.verdict)) + ": " + r.reason);
    if (!h.picture_path.empty() && r.ok()) c.out->str("picture", h.picture_path);
    return verdict_exit(r);
}

int cmd_issue_batch(Ctx& c) {
    IssuePolicy p;
    std::vector<BatchLine> lines;
    const std::string path = c.args.positional[0];
    if (!policy_from_args(c.args, &p) || !load_batch(path, &lines)) return kExitUsage;
    vornclient::IssueJournal journal;
    std::string why;
    if (!journal.open(vornclient::journal_path(path), &why)) {
        fail("issue-batch: " + why);
        return kExitSystem;
    }
    // The handler is installed only after the file has loaded and the journal has opened, so a
    // Ctrl-C before that keeps its default action.
    struct sigaction sa {};
    sa.sa_handler = on_batch_sigint;
    sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends vornctl at once; the journal resumes
    sigaction(SIGINT, &sa, nullptr);

    Summary s;
    int rc = kExitOk;
    bool journal_ok = true;
    for (const BatchLine& l : lines) {
        const vornclient::JournalLine before = journal.line(l.number);
        // Lines the journal marks as issued or failed are skipped, and that is how a second run
        // resumes.
        if (before.status == vornclient::JournalLine::Status::Issued ||
            before.status == vornclient::JournalLine::Status::Failed) {
            ++s.earlier;
            continue;
        }
        // After a Ctrl-C, a journal failure, or a daemon that is gone or not answering, the loop
        // goes on only to count the remaining lines as left.
        if (g_stop_batch || !journal_ok || rc == kExitNoAnswer || rc == kExitNotRunning) {
            ++s.left;
            continue;
        }
        IssueRequest q = request_for(l.holder, p);
        if (before.status == vornclient::JournalLine::Status::InProgress) q.resume = before.resume;
        const std::string prefix = l.holder.id + ": ";
        const auto show = step_printer(!c.args.json || isatty(STDERR_FILENO), prefix);
        // Each step event is journalled before it is shown. After one failed note, journal_ok
        // stays false and no further notes are tried. The references captured here live through
        // this iteration's issue_card call.
        q.on_step = [&, show](const IssueEvent& e) {
            journal_ok = journal_ok && journal.note(l.number, e);
            if (show) show(e);
        };
        // The line is marked started before the card is touched. If that cannot be written, this
        // card is skipped and every later line is left too.
        journal_ok = journal.start(l.number);
        if (!journal_ok) {
            ++s.left;
            continue;
        }
        const IssueResult r = vornclient::issue_card(*c.client, q);
        end_step_line();
        if (r.verdict == IssueVerdict::Cancelled) {  // the line stays in progress for the next run
            ++s.left;
            rc = kExitCancelled;
            continue;
        }
        if (r.unit_lost) {
            // What the card holds is not known: the line stays in progress, and the
            // next run takes it up from the card in the unit.
            fail(prefix + r.reason + "; run the batch again once the unit is back");
            ++s.left;
            rc = kExitNoAnswer;
            continue;
        }
        // Only a card whose outcome is known is finished in the journal.
        journal_ok = journal_ok && journal.finish(l.number, r);
        if (r.ok()) {
            ++s.issued;
            s.ms += r.total_ms;
            std::fprintf(stderr, "%sissued on card %s in %u ms%s%s\n", prefix.c_str(),
                         vornclient::serial_text(r.serial).c_str(), r.total_ms,
                         l.holder.picture_path.empty() ? "" : ", picture ", l.holder.picture_path.c_str());
        } else {
            ++s.failed;
            s.failures.push_back(l.holder.id + ": " + r.reason);
            std::fprintf(stderr, "%sfailed: %s\n", prefix.c_str(), r.reason.c_str());
            // Set only over kExitOk, so an earlier kExitCancelled survives.
            if (rc == kExitOk) rc = kExitResult;
        }
    }
    if (!journal_ok) {
        fail("issue-batch: the journal could not be written; stopped so that no card is issued twice");
        rc = kExitSystem;
    }
    report_summary(c, s);
    // A run that would otherwise end OK still returns kExitResult if any line was left or failed.
    if (rc == kExitOk && (s.left > 0 || s.failed > 0)) rc = kExitResult;
    return rc;
}

}  // namespace vornctl
