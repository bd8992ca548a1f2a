// Fuzz target: the simulated unit's reader of the host's side of the line
// (sim/frame_parser.h), byte by byte, with stalls that give up a frame half-way.
//
// Input: [stall period] then the line. After every `stall period` bytes (0: never) the
// line stalls for longer than the byte window.
//
// Check: a frame counts as valid exactly when its bytes, from STX to the check byte,
// are what the host's own frame builder makes of its command and payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/link_protocol.h"
#include "sim/frame_parser.h"

namespace {

constexpr uint32_t kStallMs = vornlink::kByteWindowMs + 100;

[[noreturn]] void fail(const char* what, size_t at) {
    std::fprintf(stderr, "\n*** fuzz check failed: %s (byte %zu)\n", what, at);
    std::abort();
}

bool built_alike(const vornsim::ParsedFrame& f, const uint8_t* line, size_t from, size_t to) {
    if (f.payload.size() > static_cast<size_t>(vornlink::kMaxPayload)) return false;
    uint8_t built[vornlink::kFrameBufSize];
    const int n = vornlink::build_request(f.cmd, f.payload.data(), static_cast<int>(f.payload.size()), built);
    if (static_cast<size_t>(n) != to - from + 1) return false;
    for (int i = 0; i < n; ++i)
        if (built[i] != line[from + static_cast<size_t>(i)]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t period = data[0];
    const uint8_t* line = data + 1;
    const size_t n = size - 1;
    vornsim::FrameParser parser;
    uint32_t now = 0;
    size_t frame_start = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool was_in_frame = parser.in_frame();
        const auto ev = parser.push(line[i], ++now);
        if (!was_in_frame && parser.in_frame()) frame_start = i;
        if (ev == vornsim::FrameParser::Event::Frame) {
            const vornsim::ParsedFrame& f = parser.frame();
            if (f.lost_sync) {
                if (f.valid) fail("a frame that lost sync is valid", i);
            } else if (f.valid != built_alike(f, line, frame_start, i)) {
                fail(f.valid ? "a valid frame the host would not send" : "a well-formed frame refused", i);
            }
        }
        if (period != 0 && (i + 1) % period == 0) {
            now += kStallMs;
            if (parser.give_up_stalled(now, vornlink::kByteWindowMs) && parser.frame().valid)
                fail("a stalled frame is valid", i);
        }
    }
    return 0;
}
