/*
 * Works out the least time the protocol allows for a recorded operation. `wire_ms` turns bytes
 * into line time at 3840 bytes a second. Each phase rounds its wire time up to the poll step at
 * which the host would first see the result. `floor_of` sums both over all exchanges.
 * `exchanges_of` builds those exchanges from the simulated unit's frames, taking reader reply
 * sizes in order.
 */
#include "bench/floor_model.h"

#include <cmath>

#include "link/link_protocol.h"
#include "link/unit_codes.h"

namespace vornbench {

namespace {

// The first multiple of step (at least one step) at or after t.
double first_look_at_or_after(double t_ms, double step_ms) {
    // The 1e-9 keeps a float quotient just above a whole number from adding a step; with a 5 ms
    // step, 2.6 ms gives 5 and 0 ms still gives one step, 5.
    const double steps = std::ceil(t_ms / step_ms - 1e-9);
    return step_ms * (steps < 1 ? 1 : steps);
}

}  // namespace

// For example, 10 bytes take 1000 * 10 / 3840 = 2.604 ms.
double wire_ms(int bytes) { return 1000.0 * bytes / kLineBytesPerSecond; }

double ack_phase_ms(int request_bytes) {
    // The extra byte is the ACK that follows the request frame.
    return first_look_at_or_after(wire_ms(request_bytes + 1), vornlink::kAckPollMs);
}

double reply_phase_ms(int reply_bytes) {
    return first_look_at_or_after(wire_ms(1 + reply_bytes), vornlink::kReplyPollMs);
}

Floor floor_of(const std::vector<Exchange>& exchanges, double fixed_waits_ms) {
    Floor f;
    f.fixed_ms = fixed_waits_ms;
    double phases = 0;
    for (const Exchange& e : exchanges) {
        // Counts the request frame plus its ACK byte, as ack_phase_ms does.
        f.wire_ms += wire_ms(e.request_bytes + 1);
        phases += ack_phase_ms(e.request_bytes);
        if (!e.replied) continue;
        // Counts the ENQ byte plus the reply frame.
        f.wire_ms += wire_ms(1 + e.reply_bytes);
        phases += reply_phase_ms(e.reply_bytes);
    }
    // The phases already hold the wire time rounded up to poll steps, so only their excess counts
    // as poll time and the total is not counted twice.
    f.poll_ms = phases - f.wire_ms;
    return f;
}

std::vector<Exchange> exchanges_of(const std::vector<vornsim::RequestFrame>& frames,
                                   const std::vector<size_t>& reader_reply_data, bool* problem) {
    std::vector<Exchange> out;
    size_t next_answer = 0;
    *problem = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        const vornsim::RequestFrame& f = frames[i];
        if (!f.acked) *problem = true;
        Exchange e;
        e.request_bytes = static_cast<int>(f.payload.size()) + vornlink::kFrameOverhead;
        // Only an image chunk with another image chunk right after it goes without an ENQ and
        // reply.
        const bool more_chunks =
            f.cmd == unitcmd::IMAGE && i + 1 < frames.size() && frames[i + 1].cmd == unitcmd::IMAGE;
        e.replied = !more_chunks;
        size_t data = 0;
        if (f.cmd == unitcmd::RFID) {
            // Reader answers are matched to reader commands strictly in order; running out flags
            // the floor as inexact.
            if (next_answer < reader_reply_data.size())
                data = reader_reply_data[next_answer++];
            else
                *problem = true;
        }
        e.reply_bytes = static_cast<int>(data) + vornlink::kFrameOverhead;
        out.push_back(e);
    }
    // Answers left over also mean the frames and answers do not line up.
    if (next_answer != reader_reply_data.size()) *problem = true;
    return out;
}

size_t replies_in(const std::vector<Exchange>& exchanges) {
    size_t n = 0;
    for (const Exchange& e : exchanges) n += e.replied ? 1 : 0;
    return n;
}

}  // namespace vornbench
