// A unit for the station's tests: runs the card steps in memory, with a pause per step,
// a step that fails or loses the unit, a hopper that runs dry at the feed, and a card
// finding for the restart rule, all
// set by the test through the shared FakeUnit.
#ifndef VORN_STATION_TESTS_FAKE_ISSUER_H
#define VORN_STATION_TESTS_FAKE_ISSUER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "station/pool/card_issuer.h"

namespace vornstation_test {

using namespace vornstation;

struct FakeUnit {
    std::mutex mu;
    std::chrono::milliseconds step_time{0};
    std::optional<Step> fail_at, lose_at;
    bool runs_dry_at_feed = false;  // the hopper turns out empty when the card is fed
    CardFinding finding = CardFinding::NoCard;
    UnitState state{true, false, false, ""};
    bool reset_ok = true;
    // What happened: the steps run, in order, and the cards written (first content byte
    // of the data area, enough to tell the tests' jobs apart).
    std::vector<Step> ran;
    std::vector<uint8_t> written;
    // Counted by a pool worker while a test's own thread polls them: atomic, so the
    // poll needs no lock.
    std::atomic<int> resets{0}, inspections{0};
    uint32_t next_serial = 1000;
    uint32_t inspected_for = 0;  // the card serial the last inspection was asked about
    // Called before a step runs, outside the lock: a fault from outside the unit at a
    // chosen moment (the database going away under it, say).
    std::function<void(Step)> before_step;

    int count(Step s) {
        std::lock_guard<std::mutex> l(mu);
        int n = 0;
        for (Step r : ran) n += r == s;
        return n;
    }
};

class FakeIssuer : public CardIssuer {
public:
    explicit FakeIssuer(std::shared_ptr<FakeUnit> u) : u_(std::move(u)) {}

    IssueOutcome issue(const JobContent& job, Step from, const StepDone& done, const StepProgress& progress,
                       const std::atomic<bool>& cancel) override {
        IssueOutcome out;
        for (int i = static_cast<int>(from); i < kStepCount; ++i) {
            const Step s = static_cast<Step>(i);
            if (cancel.load()) {
                out.end = IssueEnd::Canceled;
                out.reason = std::string("canceled before ") + step_name(s);
                return out;
            }
            if (u_->before_step) u_->before_step(s);
            progress(s, 0);
            std::chrono::milliseconds pause;
            {
                std::lock_guard<std::mutex> l(u_->mu);
                pause = u_->step_time;
                if (s == Step::Feed && u_->runs_dry_at_feed) {
                    u_->state.empty = true;  // as the daemon's status flags now say
                    out.end = IssueEnd::NoCards;
                    out.reason = kHopperRanOut;
                    return out;
                }
                if (u_->fail_at == s || u_->lose_at == s) {
                    out.end = u_->fail_at == s ? IssueEnd::Failed : IssueEnd::UnitLost;
                    // A lost unit shows so in its status until the test brings it back.
                    if (u_->lose_at == s) u_->state = UnitState{false, false, true, "scripted loss"};
                    out.reason = std::string(step_name(s)) + ": scripted fault";
                    return out;
                }
                u_->ran.push_back(s);
                if (s == Step::Write) u_->written.push_back(job.dump[vornclient::kCardDataStart]);
                if (s == Step::Header) out.card = {u_->next_serial++, "blank", 0xFFF0, 0xFFF0, 0xFFF0, 0xFFF0};
            }
            std::this_thread::sleep_for(pause / 2);
            progress(s, kFullPercent / 2);
            std::this_thread::sleep_for(pause / 2);
            progress(s, kFullPercent);
            done(StepOutcome{s, "ok", pause.count(), out.card.serial});
        }
        out.end = IssueEnd::Completed;
        return out;
    }
    CardFinding inspect(const JobContent&, uint32_t job_serial, std::string* detail) override {
        std::lock_guard<std::mutex> l(u_->mu);
        ++u_->inspections;
        u_->inspected_for = job_serial;
        *detail = "fake";
        return u_->finding;
    }
    UnitState status() override {
        std::lock_guard<std::mutex> l(u_->mu);
        return u_->state;
    }
    bool reset(std::string* why) override {
        std::lock_guard<std::mutex> l(u_->mu);
        ++u_->resets;
        if (!u_->reset_ok) *why = "scripted reset failure";
        return u_->reset_ok;
    }

private:
    std::shared_ptr<FakeUnit> u_;
};

}  // namespace vornstation_test

#endif
