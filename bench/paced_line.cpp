/*
 * Relays bytes between a host-side pty and the unit's device, holding each byte back until a line
 * at 3840 bytes a second would have delivered it. `start` opens both ends, wires the two
 * directions and starts a thread that runs `run`. Each pass of `run` reads all waiting input into
 * a direction's queue with a due time, writes what is due, and then sleeps until the next due byte
 * or new input. `stop` sets `stopping_`, joins the thread and closes both ends; the destructor
 * calls it.
 */
#include "bench/paced_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench/floor_model.h"

namespace vornbench {

namespace {

// 1e9 / 3840 = 260416.67 ns, rounded to 260417 ns per byte.
constexpr int64_t kByteNs = static_cast<int64_t>(1e9 / kLineBytesPerSecond + 0.5);
constexpr int64_t kIdleWaitNs = 5000000;  // longest sleep with nothing on the line
constexpr size_t kReadChunk = 512;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

PacedLine::~PacedLine() { stop(); }

bool PacedLine::start(const std::string& unit_device, std::string* error) {
    if (!vornsim::open_pty(&host_, error)) return false;
    unit_fd_ = open(unit_device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (unit_fd_ < 0) {
        *error = "open " + unit_device + ": " + std::strerror(errno);
        // Closes the pty opened just above, so a failed start leaves nothing open.
        vornsim::close_pty(&host_);
        return false;
    }
    to_unit_.from = host_.master;
    to_unit_.to = unit_fd_;
    to_host_.from = unit_fd_;
    to_host_.to = host_.master;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void PacedLine::stop() {
    // Set before the join, so the loop exits within at most one idle wait.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (unit_fd_ >= 0) close(unit_fd_);
    unit_fd_ = -1;
    vornsim::close_pty(&host_);
}

void PacedLine::take_in(Direction& d, int64_t now) {
    uint8_t buf[kReadChunk];
    for (;;) {
        const ssize_t n = read(d.from, buf, sizeof buf);
        // Returns as soon as a read yields nothing, so one call drains all input waiting now.
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            // A byte starts when the line is free or now, whichever is later. Three bytes read
            // together on an idle line at t are due at t+260417, t+520834 and t+781251 ns.
            d.line_free_ns = std::max(d.line_free_ns, now) + kByteNs;
            d.bytes.push_back(buf[i]);
            d.due_ns.push_back(d.line_free_ns);
        }
    }
}

// Writes every byte that has fully gone by now, in one write where it can.
void PacedLine::hand_on(Direction& d, int64_t now) {
    uint8_t buf[kReadChunk];
    size_t n = 0;
    // Takes at most one buffer's worth of due bytes; the rest go on a later pass.
    while (n < d.bytes.size() && n < sizeof buf && d.due_ns[n] <= now) {
        buf[n] = d.bytes[n];
        ++n;
    }
    if (n == 0) return;
    const ssize_t w = write(d.to, buf, n);
    // A short write leaves the unwritten bytes queued, and a failed write keeps them all.
    const size_t done = w > 0 ? static_cast<size_t>(w) : 0;
    d.bytes.erase(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(done));
    d.due_ns.erase(d.due_ns.begin(), d.due_ns.begin() + static_cast<std::ptrdiff_t>(done));
}

void PacedLine::run() {
    // Wake-ups of this thread set when the bytes arrive: ask for no timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    while (!stopping_) {
        int64_t now = now_ns();
        take_in(to_unit_, now);
        take_in(to_host_, now);
        hand_on(to_unit_, now);
        hand_on(to_host_, now);
        // Sleeps until the earliest due byte, at most 5 ms; ppoll also wakes early when new input
        // arrives.
        int64_t wait = kIdleWaitNs;
        for (const Direction* d : {&to_unit_, &to_host_})
            if (!d->due_ns.empty()) wait = std::min(wait, std::max<int64_t>(0, d->due_ns.front() - now));
        pollfd p[2] = {{to_unit_.from, POLLIN, 0}, {to_host_.from, POLLIN, 0}};
        const timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        ppoll(p, 2, &ts, nullptr);
    }
}

}  // namespace vornbench
