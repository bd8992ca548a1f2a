// The socket systemd would own for a Type=notify service: a unix datagram socket the
// test binds, gives the program as NOTIFY_SOCKET and reads.
#ifndef VORN_TEST_NOTIFY_SOCKET_H
#define VORN_TEST_NOTIFY_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorntest {

class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{0, kWaitUs};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // Collects messages until `done` holds for the ones so far or ms passed.
    template <class Pred>
    bool receive_until(Pred done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done(messages)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            char buf[512];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
        }
        return true;
    }
    size_t count(const std::string& m) const {
        size_t n = 0;
        for (const auto& x : messages) n += x == m;
        return n;
    }
    std::vector<std::string> messages;

private:
    static constexpr suseconds_t kWaitUs = 100000;  // one look at the socket
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace vorntest

#endif
