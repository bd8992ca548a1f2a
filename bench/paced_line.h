// A 38400 baud cable between the daemon and the simulated unit.
//
// The unit runs unpaced; this line sits between it and the host on a pseudo-terminal
// of its own and hands every byte on only once the line could have carried it: each
// direction sends one byte every 1/3840 s, a byte starts when the one before it has
// gone and it has itself been written, and it reaches the far end when it has fully
// gone. The times are kept on one schedule per direction, so a late wake-up of the
// line's thread delays the bytes then due but never the ones after them (the unit's
// own pacing lets every late wake-up push all later bytes back).
#ifndef VORN_BENCH_PACED_LINE_H
#define VORN_BENCH_PACED_LINE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "sim/pty.h"

namespace vornbench {

class PacedLine {
public:
    PacedLine() = default;
    ~PacedLine();
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;

    // Opens the host's end and the unit's device and starts carrying bytes.
    bool start(const std::string& unit_device, std::string* error);
    void stop();
    std::string device() const { return host_.slave_path; }  // for the daemon to open

private:
    struct Direction {
        int from = -1, to = -1;
        std::deque<uint8_t> bytes;
        std::deque<int64_t> due_ns;  // when each byte has fully gone
        int64_t line_free_ns = 0;    // when the last byte queued has gone
    };

    void run();
    void take_in(Direction& d, int64_t now);
    void hand_on(Direction& d, int64_t now);

    vornsim::PtyPair host_;
    int unit_fd_ = -1;
    Direction to_unit_, to_host_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace vornbench

#endif
