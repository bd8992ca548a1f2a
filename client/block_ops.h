// Accesses to the fields that client and daemon both change while the other side
// runs. The daemon changes only its own bits of `ctrl`, so the client's bit changes
// are atomic read-modify-writes that can never wipe out a busy bit set in between.
#ifndef VORN_CLIENT_BLOCK_OPS_H
#define VORN_CLIENT_BLOCK_OPS_H

#include <cstddef>
#include <cstdint>

#include "contract/vornshm.h"

namespace vornclient {
namespace blockops {

template <typename T>
inline T* field(VORNSHM* b, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(b) + offset);
}

inline uint8_t ctrl(VORNSHM* b) {
    return __atomic_load_n(field<uint8_t>(b, offsetof(VORNSHM, ctrl)), __ATOMIC_SEQ_CST);
}
inline void set_ctrl_bits(VORNSHM* b, uint8_t mask) {
    __atomic_fetch_or(field<uint8_t>(b, offsetof(VORNSHM, ctrl)), mask, __ATOMIC_SEQ_CST);
}
inline void clear_ctrl_bits(VORNSHM* b, uint8_t mask) {
    __atomic_fetch_and(field<uint8_t>(b, offsetof(VORNSHM, ctrl)), static_cast<uint8_t>(~mask), __ATOMIC_SEQ_CST);
}
inline bool busy(VORNSHM* b) { return (ctrl(b) & VORN_CTRL_BUSY) != 0; }

inline uint16_t seqno(VORNSHM* b) {
    return __atomic_load_n(field<uint16_t>(b, offsetof(VORNSHM, seqno)), __ATOMIC_SEQ_CST);
}
inline void set_seqno(VORNSHM* b, uint16_t v) {
    __atomic_store_n(field<uint16_t>(b, offsetof(VORNSHM, seqno)), v, __ATOMIC_SEQ_CST);
}

inline uint8_t ret(VORNSHM* b) { return __atomic_load_n(field<uint8_t>(b, offsetof(VORNSHM, ret)), __ATOMIC_SEQ_CST); }
inline void set_ret(VORNSHM* b, uint8_t v) {
    __atomic_store_n(field<uint8_t>(b, offsetof(VORNSHM, ret)), v, __ATOMIC_SEQ_CST);
}

inline bool alive(VORNSHM* b) {
    return (__atomic_load_n(field<uint8_t>(b, offsetof(VORNSHM, statflag)), __ATOMIC_SEQ_CST) & VORN_STAT_ALIVE) != 0;
}

inline uint16_t progress(VORNSHM* b) {
    return __atomic_load_n(field<uint16_t>(b, offsetof(VORNSHM, progress)), __ATOMIC_RELAXED);
}
inline uint8_t retsub(VORNSHM* b) {
    return __atomic_load_n(field<uint8_t>(b, offsetof(VORNSHM, retsub)), __ATOMIC_RELAXED);
}

}  // namespace blockops
}  // namespace vornclient

#endif
