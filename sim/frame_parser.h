// Byte-by-byte reader of the host's side of the line: request frames, enquiries and
// noise. It only parses; what the unit answers is the engine's business.
#ifndef VORNSIM_FRAME_PARSER_H
#define VORNSIM_FRAME_PARSER_H

#include <cstdint>
#include <vector>

namespace vornsim {

struct ParsedFrame {
    uint8_t cmd = 0;
    std::vector<uint8_t> payload;
    bool valid = false;
    // The length byte was impossible, so where the frame ends is unknown: the line
    // must be drained before the refusal is sent.
    bool lost_sync = false;
};

class FrameParser {
public:
    enum class Event { None, Enq, Noise, Frame };

    // Takes one byte that arrived at now_ms. On Event::Frame the frame is in frame().
    Event push(uint8_t b, uint32_t now_ms);
    const ParsedFrame& frame() const { return out_; }

    // A frame was started and its next byte is overdue by more than window_ms. The
    // partial frame is given up (frame() holds it, invalid) and parsing starts over.
    bool give_up_stalled(uint32_t now_ms, int window_ms);
    bool in_frame() const { return state_ != State::Idle; }

private:
    enum class State { Idle, Length, Body };
    Event finish_body();
    void fail(bool lost_sync);

    State state_ = State::Idle;
    uint8_t length_ = 0;
    std::vector<uint8_t> body_;  // the bytes after the length byte
    uint32_t last_ms_ = 0;
    ParsedFrame out_;
};

}  // namespace vornsim

#endif
