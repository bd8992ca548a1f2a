// One card issued through libvornclient against the rig's paced unit, timed from the
// call to its return, with the protocol floor of every frame the job exchanged plus the
// fixed waits it asked for; and the same for its write step alone, the part of the job
// a record's length changes.
#ifndef VORN_BENCH_TIMED_ISSUE_H
#define VORN_BENCH_TIMED_ISSUE_H

#include <cstddef>
#include <string>

#include "bench/floor_model.h"
#include "bench/unit_rig.h"
#include "client/card_issue.h"

namespace vornbench {

struct TimedPart {
    double ms = 0;
    Floor floor;
    size_t frames = 0;  // request frames sent
    double ratio() const { return ms / floor.total_ms(); }
};

struct TimedIssue {
    vornclient::IssueResult result;
    TimedPart job, write;
    // The run holds what the floor model does not describe (the eject's status polls,
    // a retry): the job's ratio is then an upper bound.
    bool upper_bound = false;
    std::string steps_text() const;  // "feed 1234  write 5678  ..."
};

// Runs `q` on `client` (whose daemon serves the rig's line) with the sleep tally armed.
TimedIssue timed_issue(UnitRig& rig, vornclient::Client& client, vornclient::IssueRequest q);

constexpr char kUpperBoundNote[] =
    "(enquiries without a request frame, the eject's status polls, or retries: the floor"
    " leaves them out, so this ratio is an upper bound)";

}  // namespace vornbench

#endif
