// Numbers in frames, reader commands and card memory are big-endian, except the card's
// generation word, which is little-endian; the command block holds host order. These
// are the only conversions: every reader and writer of those bytes, the daemon, the
// client's dump files and the simulated unit, goes through them, so the result is the
// same on a host of either byte order.
#ifndef VORN_BYTE_ORDER_H
#define VORN_BYTE_ORDER_H

#include <cstdint>

namespace vornbytes {

constexpr uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr uint32_t get_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

constexpr uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}

inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace vornbytes

#endif
