#include "fuzz/fed_line.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <sched.h>

#include <chrono>

#include "fuzz/fuzz_daemon.h"

namespace vornfuzz {

namespace {
// The pseudo-terminal hands written bytes over to the reading side asynchronously, in
// a kernel worker that a loaded machine may run late: look often at first, then every
// 100 us, for at most this long.
constexpr int kQueueLooks = 1000000;
constexpr int kFastLooks = 10000;
constexpr auto kDeliveryLimit = std::chrono::seconds(10);
}  // namespace

FedLine::FedLine() {
    std::string why;
    if (!vornsim::open_pty(&pty_, &why)) fail(why.c_str(), 0);
}

void FedLine::drain() {
    uint8_t sink[512];
    for (int i = 0; i < kQueueLooks && read(pty_.master, sink, sizeof sink) > 0; ++i) {}
    tcflush(pty_.keep_slave, TCIFLUSH);
}

bool FedLine::feed(const uint8_t* p, size_t n) {
    drain();
    if (n > kMaxBytes) n = kMaxBytes;
    size_t done = 0;
    for (int i = 0; i < kQueueLooks && done < n; ++i) {
        const ssize_t w = write(pty_.master, p + done, n - done);
        if (w > 0)
            done += static_cast<size_t>(w);
        else
            sched_yield();
    }
    int queued = 0;
    const auto limit = std::chrono::steady_clock::now() + kDeliveryLimit;
    for (int i = 0; std::chrono::steady_clock::now() < limit; ++i) {
        if (ioctl(pty_.keep_slave, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= n) return true;
        if (i < kFastLooks)
            sched_yield();
        else
            usleep(100);
    }
    // Not the daemon's doing: the input is skipped rather than reported.
    drain();
    return false;
}

}  // namespace vornfuzz
