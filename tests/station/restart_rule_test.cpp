// The restart rule: a job left running is finished from what its card shows, requeued
// only when nothing reached a card, and held for the operator when the card cannot tell.
#include <gtest/gtest.h>

#include "station/pool/restart_rule.h"

namespace {

using namespace vornstation;
using K = RestartDecision::Kind;

std::vector<StepRecord> done_through(int last) {
    std::vector<StepRecord> v;
    for (int i = 0; i <= last; ++i) v.push_back(StepRecord{static_cast<Step>(i), "ok", 1, 1});
    return v;
}

struct Case {
    const char* name;
    int last_done;  // -1: no step done
    CardFinding finding;
    K kind;
    Step from;
};

TEST(RestartRule, DecidesFromTheCardAndTheRecord) {
    const Case cases[] = {
        {"eject recorded: done whatever the unit shows", 6, CardFinding::Unknown, K::Complete, Step::Feed},
        {"feed never completed, no card: run again", -1, CardFinding::NoCard, K::Requeue, Step::Feed},
        {"feed completed unrecorded: use the card", -1, CardFinding::Unissued, K::Resume, Step::Header},
        {"killed mid-write, the daemon finished it", 2, CardFinding::HoldsJob, K::Resume, Step::Print},
        {"killed mid-print", 4, CardFinding::HoldsJob, K::Resume, Step::Print},
        {"killed mid-eject, card still there", 5, CardFinding::HoldsJob, K::Resume, Step::Eject},
        {"write never reached the card", 2, CardFinding::Unissued, K::Resume, Step::Header},
        {"written card gone, another in its place", 5, CardFinding::Unissued, K::Hold, Step::Feed},
        {"written, not read back yet, another card in its place", 3, CardFinding::Unissued, K::Hold, Step::Feed},
        {"written card gone, another unissued one found", 5, CardFinding::UnissuedOther, K::Hold, Step::Feed},
        {"card gone mid-write, another unissued one found", 2, CardFinding::UnissuedOther, K::Hold, Step::Feed},
        {"card gone before its write, another one found", 1, CardFinding::UnissuedOther, K::Resume, Step::Header},
        {"write cut short on the job's own card", 2, CardFinding::JobCardUnfinished, K::Resume, Step::Write},
        {"card gone before its write: a new card", 1, CardFinding::NoCard, K::Resume, Step::Feed},
        {"card gone once its write had begun", 2, CardFinding::NoCard, K::Hold, Step::Feed},
        {"written card gone before its print", 4, CardFinding::NoCard, K::Hold, Step::Feed},
        {"killed mid-eject, the card out: issued", 5, CardFinding::NoCard, K::Complete, Step::Feed},
        {"someone else's card", 3, CardFinding::HoldsOther, K::Hold, Step::Feed},
        {"unit silent", 3, CardFinding::Unknown, K::Hold, Step::Feed},
    };
    for (const Case& c : cases) {
        const RestartDecision d = decide_restart(done_through(c.last_done), c.finding, "why");
        EXPECT_EQ(d.kind, c.kind) << c.name;
        if (c.kind == K::Resume) {
            EXPECT_EQ(d.from, c.from) << c.name;
        }
        if (c.kind == K::Hold) {
            EXPECT_NE(d.reason.find("(why)"), std::string::npos) << c.name << ": " << d.reason;
        }
    }
}

}  // namespace
