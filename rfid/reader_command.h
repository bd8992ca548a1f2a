// The one shape of every reader command: command byte, up to 8 payload bytes. The
// daemon sends what this builds through the tunnel of unit command 0xD1
// (ICCDAEMON::send_reader), which maps the answer.
#ifndef VORN_READER_COMMAND_H
#define VORN_READER_COMMAND_H

#include <cstring>

#include "rfid/rfid_limits.h"

// Writes the command into buf (rfidlim::kMaxReaderCommand bytes) and returns its
// length, or -1 for a payload longer than any reader command takes.
inline int build_reader_command(unsigned char* buf, unsigned char cmd, const unsigned char* payload, int n) {
    if (n < 0 || n > rfidlim::kMaxReaderCommand - 1) return -1;
    buf[0] = cmd;
    if (n > 0) std::memcpy(buf + 1, payload, static_cast<size_t>(n));
    return n + 1;
}

#endif
