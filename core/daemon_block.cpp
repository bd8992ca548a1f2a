// The daemon's side of the request protocol on the command block: sequence counter,
// the client's hold and cancel bits and the daemon's busy bit.
#include <cstddef>

#include "core/daemon.h"

namespace {
// seqno is written by clients in other processes: always read it fresh from memory.
uint16_t load_seqno(const VORNSHM* b) {
    const auto* p = reinterpret_cast<const uint16_t*>(reinterpret_cast<const char*>(b) + offsetof(VORNSHM, seqno));
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
}  // namespace

bool ICCDAEMON::isupdated() const { return load_seqno(svorn) != seqcopy; }

void ICCDAEMON::update() {
    seqcopy = static_cast<uint16_t>(load_seqno(svorn) + 1);
    svorn->seqno = seqcopy;
}

// The client owns bits 0 and 6 and may change them while we run: update only our own
// bits, atomically, so a concurrent client write is never lost.
bool ICCDAEMON::islocked() const { return (__atomic_load_n(&svorn->ctrl, __ATOMIC_SEQ_CST) & VORN_CTRL_HOLD) != 0; }

bool ICCDAEMON::lock() {
    if (islocked()) return false;
    __atomic_fetch_or(&svorn->ctrl, static_cast<uint8_t>(VORN_CTRL_BUSY), __ATOMIC_SEQ_CST);
    return true;
}

bool ICCDAEMON::unlock() {
    if ((__atomic_load_n(&svorn->ctrl, __ATOMIC_SEQ_CST) & VORN_CTRL_BUSY) == 0) return false;
    __atomic_fetch_and(&svorn->ctrl, static_cast<uint8_t>(~VORN_CTRL_BUSY), __ATOMIC_SEQ_CST);
    return true;
}

void ICCDAEMON::clearcancelflag() {
    __atomic_fetch_and(&svorn->ctrl, static_cast<uint8_t>(~VORN_CTRL_CANCEL), __ATOMIC_SEQ_CST);
}

bool ICCDAEMON::iscancelled() const {
    return (__atomic_load_n(&svorn->ctrl, __ATOMIC_SEQ_CST) & VORN_CTRL_CANCEL) != 0;
}
