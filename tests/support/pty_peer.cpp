#include "tests/support/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "link/link_protocol.h"

namespace vorntest {

PtyPeer::PtyPeer() : master_(-1), keep_slave_(-1) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    path_ = ptsname(master_);
    keep_slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    tcgetattr(keep_slave_, &t);
    cfmakeraw(&t);
    tcsetattr(keep_slave_, TCSANOW, &t);
}

PtyPeer::~PtyPeer() {
    if (keep_slave_ >= 0) ::close(keep_slave_);
    if (master_ >= 0) ::close(master_);
}

void PtyPeer::write(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) (void)!::write(master_, bytes.data(), bytes.size());
}

std::vector<uint8_t> PtyPeer::read(int ms, size_t want) {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || (want > 0 && out.size() >= want)) break;
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buf[512];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::vector<uint8_t> reply_frame(uint8_t code, uint8_t rps1, uint8_t rps2, uint8_t rps3,
                                 const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f;
    f.reserve(data.size() + 8);
    for (uint8_t b : {vornlink::STX, static_cast<uint8_t>(data.size() + 6), code, rps1, rps2, rps3}) f.push_back(b);
    for (uint8_t b : data) f.push_back(b);
    f.push_back(vornlink::ETX);
    f.push_back(vornlink::xor_check(f.data(), 1, static_cast<int>(f.size()) - 1));
    return f;
}

}  // namespace vorntest
