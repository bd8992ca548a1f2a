// The protocol floor: the least time the unit protocol allows for the exchanges an
// operation actually made, on a 38400 baud line (3840 bytes a second) with a unit that
// answers at once and a host whose sleeps end exactly on time.
//
// One exchange is a request frame, the unit's ACK and, unless the frame is an image
// chunk with more chunks behind it, an ENQ and the reply frame:
//   - the ACK arrives (frame + 1) bytes after the write starts; the host looks first
//     after the ACK poll step and then every step, so it sees the ACK at the first
//     multiple of that step at or after its arrival;
//   - the reply's last byte arrives (1 + reply) bytes after the ENQ; the host looks
//     first after the reply poll step, then every step, and reads every byte that is
//     there, so the reply is in at the first multiple of the step after its last byte;
//   - every other wait the operation asked for (the pause before each reply, the
//     reader's settle time after a reset, ...) counts as it was asked for.
#ifndef VORN_BENCH_FLOOR_MODEL_H
#define VORN_BENCH_FLOOR_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/unit.h"

namespace vornbench {

constexpr double kLineBytesPerSecond = 3840.0;  // 38400 baud, 10 bits a byte

// One frame as the host sent it and what came back for it.
struct Exchange {
    int request_bytes = 0;  // whole request frame
    bool replied = false;   // an ENQ and a reply frame followed
    int reply_bytes = 0;    // whole reply frame
};

struct Floor {
    double wire_ms = 0;   // bytes on the line: requests, ACKs, ENQs, replies
    double poll_ms = 0;   // what the poll steps add on top of the wire time
    double fixed_ms = 0;  // the fixed waits the operation asked for
    double total_ms() const { return wire_ms + poll_ms + fixed_ms; }
};

double wire_ms(int bytes);

// Least time from the start of a request write to the host seeing the ACK.
double ack_phase_ms(int request_bytes);

// Least time from the ENQ to the host holding the whole reply.
double reply_phase_ms(int reply_bytes);

Floor floor_of(const std::vector<Exchange>& exchanges, double fixed_waits_ms);

// The exchanges behind the frames the simulated unit recorded. reader_reply_data gives,
// in order, the data bytes of each reply to a reader command (0xD1); the other
// commands measured reply with status bytes only. An image chunk followed by another
// chunk gets no reply. `problem` is set when a frame was not acknowledged, or the
// reader answers do not match the reader commands (the floor then does not describe
// the run).
std::vector<Exchange> exchanges_of(const std::vector<vornsim::RequestFrame>& frames,
                                   const std::vector<size_t>& reader_reply_data, bool* problem);

// Replies the exchanges expect: compared with the ENQs the unit counted.
size_t replies_in(const std::vector<Exchange>& exchanges);

}  // namespace vornbench

#endif
