// What the soak's processes share: one anonymous shared mapping made before the client
// processes are forked, holding the run's switches, the figures and the card ledger.
//
// The ledger is what the card must hold. Only the writer changes it, and every client
// reads or changes it only while it holds the client session lock (the same lock that
// keeps the clients' requests apart), so each sees it whole.
#ifndef VORN_SOAK_SHARED_H
#define VORN_SOAK_SHARED_H

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "contract/vornshm.h"

namespace vornsoak {

using Content = std::array<uint8_t, VORN_CARDDATA_SIZE>;
using Tag = std::array<uint8_t, 8>;

// What the last write left, as far as the writer knows.
enum class CardState : int {
    Stable,  // the card holds `content`, `tag`
    Done,    // a write of `intended` was reported done: the card must hold it
    Failed,  // a write of `intended` failed: the card holds `content` or `intended`, or
             // reports an unfinished write (RET_UNFINISHED) until a recovery
};

struct Ledger {
    CardState state;
    Content content;
    Tag tag;
    Content intended;
    Tag intended_tag;
    bool issued;  // written at least once: the header read reports the tag
};

constexpr int kMaxFailureLines = 24;
constexpr int kFailureLine = 200;

struct Shared {
    std::atomic<int> go;    // clients start when it is 1
    std::atomic<int> stop;  // and end their loop when it is 1
    std::atomic<long> requests, failures, writes_done, writes_failed, unfinished_seen, recoveries, checks;
    std::atomic<long> max_latency_ms;
    std::atomic<int> lines;
    char failure[kMaxFailureLines][kFailureLine];
    Ledger ledger;

    // Counts a failure and keeps its description (the first kMaxFailureLines).
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        failures.fetch_add(1);
        const int i = lines.fetch_add(1);
        if (i >= kMaxFailureLines) return;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(failure[i], kFailureLine, fmt, ap);
        va_end(ap);
    }

    void note_latency(long ms) {
        long seen = max_latency_ms.load();
        while (ms > seen && !max_latency_ms.compare_exchange_weak(seen, ms)) {}
    }
};

// Zeroed, shared with every process forked after it; never unmapped (the processes end).
inline Shared* make_shared_record() {
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) Shared();
}

}  // namespace vornsoak

#endif
