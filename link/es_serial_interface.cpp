#include "link/es_serial_interface.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct BaudCode {
    uint32_t rate;
    speed_t code;
};

const BaudCode kBaudCodes[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};
const speed_t kFallbackBaud = B9600;

speed_t baud_code(uint32_t rate) {
    for (const BaudCode& b : kBaudCodes)
        if (b.rate == rate) return b.code;
    return kFallbackBaud;
}

// True when fd is ready for the given direction at this very instant.
bool ready_now(int fd, bool for_write) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval zero = {0, 0};
    int n = for_write ? select(fd + 1, nullptr, &set, nullptr, &zero) : select(fd + 1, &set, nullptr, nullptr, &zero);
    return n > 0 && FD_ISSET(fd, &set);
}

// Errors after which the descriptor is of no further use: the device is gone.
bool is_device_gone(int err) { return err == EIO || err == ENODEV || err == ENXIO; }

// A hang-up or error the kernel reports on the descriptor right now.
bool hung_up(int fd) {
    struct pollfd p = {fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

sSCI::sSCI() { initialize(); }

sSCI::~sSCI() { terminate(); }

void sSCI::initialize() {
    fd = -1;
    openerr = 0;
    failed = false;
}

bool sSCI::open(const char* path) {
    close();
    if (path == nullptr) {
        openerr = EINVAL;
        return false;
    }
    fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        openerr = errno;
        fd = -1;
        return false;
    }
    // Another process with the lock drives this line: let go of it untouched, no drain
    // and no flush of its bytes.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        fd = -1;
        openerr = EBUSY;
        return false;
    }
    openerr = 0;
    failed = false;
    return true;
}

bool sSCI::usable() const { return fd != -1 && !failed && !hung_up(fd); }

void sSCI::notefailure(bool hangup) {
    if (hangup || is_device_gone(errno)) failed = true;
}

bool sSCI::changeParam(const sSciParam& param) {
    if (fd == -1) return false;
    struct termios tio;
    std::memset(&tio, 0, sizeof tio);
    if (tcgetattr(fd, &tio) != 0) {
        openerr = errno;
        return false;
    }

    const speed_t code = baud_code(param.nBaudRate);
    // glibc accepts the plain number too; the speed bits set below are what counts.
    cfsetspeed(&tio, static_cast<speed_t>(param.nBaudRate));

    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_cflag = 0;
    tio.c_cflag |= code;
    tio.c_iflag |= IGNBRK;
    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= CS8;
    tio.c_cflag |= CLOCAL;
    tio.c_cflag |= CREAD;

    if (param.nStopBits == 1) tio.c_cflag &= ~CSTOPB;
    if (param.nStopBits == 2) tio.c_cflag |= CSTOPB;

    if (param.nParity == 1) {
        tio.c_iflag |= INPCK;
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
    } else if (param.nParity == 2) {
        tio.c_iflag |= INPCK;
        tio.c_cflag |= PARENB | PARODD;
    } else if (param.nParity == 0) {
        tio.c_iflag &= ~INPCK;
        tio.c_cflag &= ~PARENB;
    }

    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        openerr = errno;
        return false;
    }
    return true;
}

int32_t sSCI::send(void* buf, unsigned int len) {
    if (fd == -1 || static_cast<int32_t>(len) < 0) return -1;
    if (!ready_now(fd, true)) return -1;
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) notefailure(false);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t sSCI::recv(void* buf, unsigned int len) {
    if (fd == -1 || static_cast<int32_t>(len) < 0) return -1;
    if (!ready_now(fd, false)) return -1;
    ssize_t n = ::read(fd, buf, len);
    // Readable yet nothing to read is the end of the line: a hang-up.
    if (n <= 0 && len > 0) notefailure(n == 0);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

void sSCI::close() {
    if (fd == -1) return;
    // A line that has gone takes no drain: waiting on it could take for ever.
    if (!failed && !hung_up(fd)) {
        tcdrain(fd);
        tcflush(fd, TCIOFLUSH);
    }
    ::close(fd);
    fd = -1;
    failed = false;
}

void sSCI::terminate() {
    close();
    initialize();
}
