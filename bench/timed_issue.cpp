/*
 * Times a card issue and its write step against the rig. A Mark records how many exchanges were
 * logged and how much fixed waiting was asked at one moment. part_since turns everything after a
 * mark into elapsed time, a frame count and a protocol floor. timed_issue wraps the request's step
 * callback to open and close the write step's mark, then passes each event on to the caller's own
 * callback.
 */
#include "bench/timed_issue.h"

#include <chrono>
#include <vector>

#include "bench/sleep_tally.h"

namespace vornbench {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Where the log stood when a part began: its frames so far and the fixed waits asked.
struct Mark {
    size_t exchanges = 0;
    double fixed_ms = 0;
    Clock::time_point t;
};

Mark mark_now(const UnitRig& rig) {
    bool ignored = false;
    return Mark{rig.exchanges(&ignored).size(), fixed_waits_ms(sleep_tally()), Clock::now()};
}

TimedPart part_since(const UnitRig& rig, const Mark& m, bool* problem) {
    const std::vector<Exchange> all = rig.exchanges(problem);
    // Exchanges before the mark are dropped, with the mark clamped to the log's length. For
    // example, a mark at 10 with 14 logged leaves 4.
    const std::vector<Exchange> mine(all.begin() + static_cast<long>(std::min(m.exchanges, all.size())), all.end());
    TimedPart p;
    p.ms = ms_since(m.t);
    p.floor = floor_of(mine, fixed_waits_ms(sleep_tally()) - m.fixed_ms);
    p.frames = mine.size();
    return p;
}

}  // namespace

std::string TimedIssue::steps_text() const {
    std::string s;
    for (const vornclient::StepRecord& st : result.steps)
        s += std::string(vornclient::issue_step_name(st.step)) + " " + std::to_string(st.ms) + "  ";
    return s;
}

TimedIssue timed_issue(UnitRig& rig, vornclient::Client& client, vornclient::IssueRequest q) {
    TimedIssue out;
    Mark write_start;
    bool write_problem = false;
    const vornclient::IssueCallback caller = q.on_step;
    // Step events come on the calling thread, before the step's first unit command and
    // after its last.
    q.on_step = [&](const vornclient::IssueEvent& e) {
        if (e.step == vornclient::IssueStep::Write && !e.finished) write_start = mark_now(rig);
        if (e.step == vornclient::IssueStep::Write && e.finished)
            out.write = part_since(rig, write_start, &write_problem);
        if (caller) caller(e);
    };
    // The log is cleared and the tally rearmed before the job's mark, so the job's part counts
    // from zero frames and zero fixed waits.
    rig.clear_log();
    sleep_tally_start();
    const Mark job_start = mark_now(rig);
    out.result = vornclient::issue_card(client, q);
    out.job = part_since(rig, job_start, &out.upper_bound);
    sleep_tally_stop();
    return out;
}

}  // namespace vornbench
