// The service loop's idle count: while no request comes, the loop polls the block, and
// every so many polls in a row it asks the unit for its status, so that a unit that
// stopped answering is noticed and brought up again. A request starts the count again.
#ifndef VORN_IDLE_POLLS_H
#define VORN_IDLE_POLLS_H

namespace vorn {

class IdlePolls {
public:
    // Counts one idle poll; true when the status query is due, and the count starts
    // again from 0 (the query goes out after 2001 idle polls, not 2000).
    bool poll() {
        if (++count_ > kPollsBeforeStatus) {
            count_ = 0;
            return true;
        }
        return false;
    }

private:
    static constexpr int kPollsBeforeStatus = 2000;
    int count_ = 0;
};

}  // namespace vorn

#endif
