// How often a waiting client looks at the block. The pause between two looks grows
// with the time waited so far, at one fiftieth of it: a command is noticed to have
// ended at most about 2 % after its own run time, so short commands are seen at once,
// while a card write that runs for half a minute costs a few hundred looks a second
// at most. The pause never exceeds kLatestPickup, so an ended command is seen within
// about 5 ms however long it ran.
#ifndef VORN_CLIENT_POLL_SCHEDULE_H
#define VORN_CLIENT_POLL_SCHEDULE_H

#include <algorithm>
#include <chrono>

namespace vornclient {

class PollSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::microseconds;

    static constexpr Duration kFinePoll{200};
    static constexpr int kShareOfWait = 50;  // the pause is the time waited / this
    // Until then the pause stays kFinePoll.
    static constexpr Duration kFinePhase = kFinePoll * kShareOfWait;
    // The longest pause: the sleep overshoots by a scheduler tick at most, so an ended
    // command is seen within about 5 ms.
    static constexpr Duration kLatestPickup{4000};

    explicit PollSchedule(Clock::time_point start) : start_(start) {}

    // The pause before the next look, `now` being the time of this one.
    Duration next(Clock::time_point now) const {
        const Duration waited = std::chrono::duration_cast<Duration>(now - start_);
        return std::clamp(waited / kShareOfWait, kFinePoll, kLatestPickup);
    }

private:
    Clock::time_point start_;
};

}  // namespace vornclient

#endif
