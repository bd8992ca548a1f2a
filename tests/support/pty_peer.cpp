#include "tests/support/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace vorntest {

PtyPeer::PtyPeer() {
    std::string error;
    if (!vornsim::open_pty(&pty_, &error)) {
        ADD_FAILURE() << "pseudo-terminal: " << error;
        return;
    }
    // The unit's pair comes set for its line (CLOCAL among them); the tests must see the
    // port set that itself, so it is taken back. Writes block, as a test wants them to.
    struct termios t;
    tcgetattr(pty_.master, &t);
    t.c_cflag &= ~tcflag_t(CLOCAL);
    tcsetattr(pty_.master, TCSANOW, &t);
    fcntl(pty_.master, F_SETFL, fcntl(pty_.master, F_GETFL) & ~O_NONBLOCK);
}

PtyPeer::~PtyPeer() { vornsim::close_pty(&pty_); }

void PtyPeer::write(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) (void)!::write(pty_.master, bytes.data(), bytes.size());
}

std::vector<uint8_t> PtyPeer::read(int ms, size_t want) {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || (want > 0 && out.size() >= want)) break;
        struct pollfd p = {pty_.master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buf[512];
        ssize_t n = ::read(pty_.master, buf, sizeof buf);
        if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace vorntest
