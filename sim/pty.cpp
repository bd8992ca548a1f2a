/*
 * Opens the pseudo-terminal pair the simulated unit talks through. It allocates and unlocks a
 * master, sets the line raw at 38400 baud, and opens and holds the slave so the master never sees
 * a hang-up. Finally it makes the master non-blocking. Any failing step reports its name with
 * errno's text and closes whatever was already open.
 */
#include "sim/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vornsim {

namespace {
// The message is built before close_pty, so errno still holds the failing step's error rather than
// anything the closes might leave.
bool failed(PtyPair* pty, std::string* error, const char* step) {
    *error = std::string(step) + ": " + std::strerror(errno);
    close_pty(pty);
    return false;
}
}  // namespace

bool open_pty(PtyPair* pty, std::string* error) {
    pty->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty->master < 0) return failed(pty, error, "posix_openpt");
    if (grantpt(pty->master) != 0) return failed(pty, error, "grantpt");
    if (unlockpt(pty->master) != 0) return failed(pty, error, "unlockpt");
    const char* name = ptsname(pty->master);
    if (!name) return failed(pty, error, "ptsname");
    pty->slave_path = name;
    // The settings belong to the pair: raw here means raw for whoever opens the slave.
    termios tio{};
    if (tcgetattr(pty->master, &tio) != 0) return failed(pty, error, "tcgetattr");
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver; cfmakeraw alone does
    // not set either flag.
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&tio, B38400);
    if (tcsetattr(pty->master, TCSANOW, &tio) != 0) return failed(pty, error, "tcsetattr");
    pty->keep_slave = open(name, O_RDWR | O_NOCTTY);
    if (pty->keep_slave < 0) return failed(pty, error, "open slave");
    int fl = fcntl(pty->master, F_GETFL);
    if (fl < 0 || fcntl(pty->master, F_SETFL, fl | O_NONBLOCK) != 0) return failed(pty, error, "fcntl");
    return true;
}

void close_pty(PtyPair* pty) {
    if (pty->keep_slave >= 0) close(pty->keep_slave);
    if (pty->master >= 0) close(pty->master);
    // Both ends are reset to -1, so a second close_pty, or one after a failed open, closes nothing
    // twice.
    pty->keep_slave = pty->master = -1;
}

}  // namespace vornsim
