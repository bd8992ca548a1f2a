// Numbers given as text on a command line or in the environment, read whole or not at
// all: a value that does not fit, a sign, or trailing junk is refused rather than cut
// down, so a mistyped key never lands on somebody else's command block.
// Header-only so the daemon, the simulator and the client tools share it.
#ifndef VORN_NUMBER_TEXT_H
#define VORN_NUMBER_TEXT_H

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace vorn {

// System V segment keys are 32 bits wide.
constexpr unsigned long long kMaxShmKey = 0xFFFFFFFFull;

// The whole of text as a number (decimal, or hex with 0x) from 0 to max.
inline bool parse_unsigned(const char* text, unsigned long long max, unsigned long long* out) {
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// A segment key; one above 0x7FFFFFFF is kept as the same 32 bits in the signed key.
inline bool parse_shm_key(const char* text, int* key) {
    unsigned long long v = 0;
    if (!parse_unsigned(text, kMaxShmKey, &v)) return false;
    *key = static_cast<int>(static_cast<uint32_t>(v));
    return true;
}

// Seconds, with a fraction if wanted ("0.3"), above 0 and up to max_s: no sign, no
// leading blank, nothing after the number.
inline bool parse_seconds(const char* text, double max_s, double* out) {
    if (text == nullptr || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*end != '\0' || !(v > 0) || v > max_s) return false;
    *out = v;
    return true;
}

}  // namespace vorn

#endif
