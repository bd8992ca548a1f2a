// How often a waiting client looks at the block. Most commands end within a few tens
// of milliseconds, so the first looks come close together; a card write runs for half
// a minute, so later looks thin out, but never so far that an ended command waits
// longer than kLatestPickup to be noticed.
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
    // Looks stay kFinePoll apart for this long after the request was written.
    static constexpr Duration kFinePhase{20000};
    // The longest gap between two looks: the sleep overshoots by a scheduler tick at
    // most, so an ended command is seen within about 5 ms.
    static constexpr Duration kLatestPickup{4000};

    explicit PollSchedule(Clock::time_point start) : start_(start) {}

    // The pause before the next look, `now` being the time of this one. After the fine
    // phase the pause doubles per look until it reaches kLatestPickup.
    Duration next(Clock::time_point now) {
        if (now - start_ < kFinePhase) return kFinePoll;
        gap_ = std::min(kLatestPickup, gap_ * 2);
        return gap_;
    }

private:
    Clock::time_point start_;
    Duration gap_{kFinePoll};
};

}  // namespace vornclient

#endif
