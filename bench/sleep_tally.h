// Every usleep of this process passes through here (the benchmarks link with
// --wrap=usleep): while armed, each sleep is tallied by the duration it asked for,
// with the time it really took, so a benchmark knows which fixed waits an operation
// asked for and how far each poll step overshot.
#ifndef VORN_BENCH_SLEEP_TALLY_H
#define VORN_BENCH_SLEEP_TALLY_H

#include <cstdint>
#include <vector>

namespace vornbench {

struct SleepKind {
    uint32_t asked_us = 0;
    uint64_t count = 0;
    double slept_ms = 0;  // wall time of all of them together
    double asked_ms() const { return count * asked_us / 1000.0; }
};

void sleep_tally_start();  // clears the tally and arms it
void sleep_tally_stop();
std::vector<SleepKind> sleep_tally();

// The asked time of every sleep that is not a poll step of the link (ACK and reply
// polls, whose cost the floor model works out from the wire instead).
double fixed_waits_ms(const std::vector<SleepKind>& kinds);

}  // namespace vornbench

#endif
