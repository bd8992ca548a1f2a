// A serial line whose far end is the fuzz input: the bytes are placed in the line's
// receive queue before the daemon reads, and whatever the daemon sends is thrown away.
// Nothing runs on the other side, so every run of an input is the same.
#ifndef VORN_FUZZ_FED_LINE_H
#define VORN_FUZZ_FED_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/pty.h"

namespace vornfuzz {

class FedLine {
public:
    // What the receive queue of a raw line is sure to hold at once.
    static constexpr size_t kMaxBytes = 4000;

    FedLine();  // aborts if no pseudo-terminal can be had
    const std::string& device() const { return pty_.slave_path; }

    // Empties both directions, then queues the bytes (at most kMaxBytes) for the daemon
    // and returns once all of them can be read.
    // False if the line did not deliver them in time (a starved machine): skip the input.
    bool feed(const uint8_t* p, size_t n);

private:
    void drain();
    vornsim::PtyPair pty_;
};

}  // namespace vornfuzz

#endif
