// Byte values and time limits of the framed link with the unit. They are part of the
// protocol the unit implements, so the daemon and the simulated unit share them.
#ifndef VORN_LINK_PROTOCOL_H
#define VORN_LINK_PROTOCOL_H

#include <cstdint>

namespace vornlink {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;  // the unit's refusal of a malformed frame

constexpr int kFrameBufSize = 256;
constexpr int kFrameOverhead = 8;                            // STX, length, cmd, 3 status places, ETX, check
constexpr int kMaxPayload = kFrameBufSize - kFrameOverhead;  // 248
constexpr int kReplyHeader = 4;                              // reply code, RPS1, RPS2, RPS3

constexpr int kAckWindowMs = 1200;
constexpr int kAckPollMs = 2;
constexpr int kSendTransmissions = 3;
constexpr int kStxWindowMs = 1200;
constexpr int kReplyPollMs = 16;
constexpr int kByteWindowMs = 1200;
constexpr int kReplyAttempts = 6;
constexpr int kReplyRetrySleepMs = 100;

// XOR of bytes [from, to] inclusive: the frame check byte.
inline uint8_t xor_check(const uint8_t* p, int from, int to) {
    uint8_t x = 0;
    for (int i = from; i <= to; ++i) x ^= p[i];
    return x;
}

// Builds a request frame into out (room for n + 8 bytes); returns its length.
inline int build_request(uint8_t cmd, const uint8_t* data, int n, uint8_t* out) {
    out[0] = STX;
    out[1] = static_cast<uint8_t>(n + 6);
    out[2] = cmd;
    out[3] = out[4] = out[5] = 0;
    for (int i = 0; i < n; ++i) out[6 + i] = data[i];
    out[6 + n] = ETX;
    out[7 + n] = xor_check(out, 1, 6 + n);
    return n + kFrameOverhead;
}

}  // namespace vornlink

#endif
