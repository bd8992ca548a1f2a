/*
 * A three-state machine reads the host's side of the line. Idle waits for STX and reports ENQ as
 * an enquiry and any other byte as noise. Length takes the length byte, and Body collects that
 * many bytes before checking them. The time of each byte is kept so give_up_stalled can drop a
 * frame whose bytes have stopped. The result stays in out_ until the next frame or failure.
 */
#include "sim/frame_parser.h"

#include <cstddef>

#include "link/link_protocol.h"

namespace vornsim {

namespace {
// Bytes after the length byte for an empty payload: command, 3 status places, ETX, check.
constexpr int kMinLength = vornlink::kFrameOverhead - 2;
// The largest payload plus the fixed bytes after the length byte.
constexpr int kMaxLength = vornlink::kMaxPayload + kMinLength;
constexpr int kStatusPlaces = 3;
}  // namespace

FrameParser::Event FrameParser::push(uint8_t b, uint32_t now_ms) {
    last_ms_ = now_ms;
    switch (state_) {
    case State::Idle:
        if (b == vornlink::STX) {
            state_ = State::Length;
            return Event::None;
        }
        return b == vornlink::ENQ ? Event::Enq : Event::Noise;
    case State::Length:
        // With a length byte out of range, where the frame ends is unknown, so the frame is marked
        // lost_sync. The bytes that follow are read again from Idle.
        if (b < kMinLength || b > kMaxLength) {
            fail(true);
            return Event::Frame;
        }
        length_ = b;
        body_.clear();
        state_ = State::Body;
        return Event::None;
    case State::Body: body_.push_back(b); return body_.size() < length_ ? Event::None : finish_body();
    }
    return Event::None;
}

FrameParser::Event FrameParser::finish_body() {
    state_ = State::Idle;
    out_ = ParsedFrame();
    out_.cmd = body_[0];
    // The body holds the command, the status places, the payload, ETX and the check. With the
    // shortest length, etx_at is 4 and the payload is empty.
    const size_t etx_at = body_.size() - 2;
    out_.payload.assign(body_.begin() + 1 + kStatusPlaces, body_.begin() + etx_at);
    // The check is the XOR of the length byte and every body byte except the last one, which is
    // the check itself.
    uint8_t check = length_;
    for (size_t i = 0; i + 1 < body_.size(); ++i) check ^= body_[i];
    bool places_clear = true;
    for (int i = 1; i <= kStatusPlaces; ++i) places_clear = places_clear && body_[i] == 0;
    out_.valid = places_clear && body_[etx_at] == vornlink::ETX && body_.back() == check;
    return Event::Frame;
}

void FrameParser::fail(bool lost_sync) {
    state_ = State::Idle;
    out_ = ParsedFrame();
    out_.lost_sync = lost_sync;
}

bool FrameParser::give_up_stalled(uint32_t now_ms, int window_ms) {
    // Unsigned subtraction gives the right gap even when now_ms wraps past zero.
    if (state_ == State::Idle || now_ms - last_ms_ <= static_cast<uint32_t>(window_ms)) return false;
    // A frame that stalls at its length byte reports command 0.
    const bool had_cmd = state_ == State::Body && !body_.empty();
    const uint8_t cmd = had_cmd ? body_[0] : 0;
    fail(false);
    out_.cmd = cmd;
    return true;
}

}  // namespace vornsim
