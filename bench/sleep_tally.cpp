/*
 * Tallies sleeps through the linker's usleep wrap. __wrap_usleep times a call only while armed,
 * and note files it under its asked duration in a list guarded by mu. sleep_tally_start clears
 * that list and sleep_tally copies it out.
 */
#include "bench/sleep_tally.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "link/link_protocol.h"

extern "C" int __real_usleep(useconds_t us);

namespace vornbench {

namespace {

constexpr size_t kMaxKinds = 64;  // distinct durations; further ones are not tallied

std::atomic<bool> armed{false};
std::mutex mu;
std::vector<SleepKind> kinds;

void note(uint32_t us, double slept_ms) {
    std::lock_guard<std::mutex> lk(mu);
    SleepKind* k = nullptr;
    for (SleepKind& s : kinds)
        if (s.asked_us == us) k = &s;
    if (k == nullptr) {
        // Beyond 64 distinct durations a new one is dropped, so its sleeps go untallied.
        if (kinds.size() >= kMaxKinds) return;
        kinds.push_back(SleepKind{us, 0, 0});
        k = &kinds.back();
    }
    k->count += 1;
    k->slept_ms += slept_ms;
}

// The link's poll periods are in milliseconds and asked sleeps are in microseconds, hence the
// factor of 1000.
bool is_poll_step(uint32_t us) { return us == vornlink::kAckPollMs * 1000u || us == vornlink::kReplyPollMs * 1000u; }

}  // namespace

void sleep_tally_start() {
    {
        std::lock_guard<std::mutex> lk(mu);
        kinds.clear();
    }
    armed = true;
}

void sleep_tally_stop() { armed = false; }

std::vector<SleepKind> sleep_tally() {
    std::lock_guard<std::mutex> lk(mu);
    return kinds;
}

double fixed_waits_ms(const std::vector<SleepKind>& all) {
    double ms = 0;
    // Example: three sleeps asked at 50000 µs add 150 ms, while poll steps add nothing.
    for (const SleepKind& k : all)
        if (!is_poll_step(k.asked_us)) ms += k.asked_ms();
    return ms;
}

}  // namespace vornbench

extern "C" int __wrap_usleep(useconds_t us) {
    if (!vornbench::armed) return __real_usleep(us);
    const auto t0 = std::chrono::steady_clock::now();
    const int r = __real_usleep(us);
    const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    vornbench::note(us, d.count());
    return r;
}
