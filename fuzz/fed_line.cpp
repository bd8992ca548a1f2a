#include "fuzz/fed_line.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <sched.h>

#include "fuzz/fuzz_daemon.h"

namespace vornfuzz {

namespace {
// The pseudo-terminal hands written bytes over to the reading side asynchronously;
// this many looks at the queue is far beyond what that takes.
constexpr int kQueueLooks = 1000000;
}  // namespace

FedLine::FedLine() {
    std::string why;
    if (!vornsim::open_pty(&pty_, &why)) fail(why.c_str(), 0);
}

void FedLine::drain() {
    uint8_t sink[512];
    for (int i = 0; i < kQueueLooks && read(pty_.master, sink, sizeof sink) > 0; ++i) {
    }
    tcflush(pty_.keep_slave, TCIFLUSH);
}

void FedLine::feed(const uint8_t* p, size_t n) {
    drain();
    if (n > kMaxBytes) n = kMaxBytes;
    size_t done = 0;
    for (int i = 0; i < kQueueLooks && done < n; ++i) {
        const ssize_t w = write(pty_.master, p + done, n - done);
        if (w > 0) done += static_cast<size_t>(w);
        else sched_yield();
    }
    int queued = 0;
    for (int i = 0; i < kQueueLooks; ++i) {
        if (ioctl(pty_.keep_slave, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= n) return;
        sched_yield();
    }
    fail("the line never delivered the fed bytes", static_cast<unsigned>(queued));
}

}  // namespace vornfuzz
