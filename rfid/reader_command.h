// The one shape of every reader command: command byte, up to 8 payload bytes, sent
// through the tunnel of unit command 0xD1 with its answer mapped by ICCDAEMON::rfid.
#ifndef VORN_READER_COMMAND_H
#define VORN_READER_COMMAND_H

#include <cstring>

#include "core/daemon.h"
#include "rfid/rfid_limits.h"

inline int send_reader(ICCDAEMON& d, unsigned char cmd, const unsigned char* payload = nullptr,
                       int n = 0) {
    unsigned char buf[rfidlim::kMaxReaderCommand];
    if (n < 0 || n > rfidlim::kMaxReaderCommand - 1) {  // no reader command is that long
        d.block()->ret = RET_UNKNOWN;
        d.block()->retsub = 0;
        return -1;
    }
    buf[0] = cmd;
    if (n > 0) std::memcpy(buf + 1, payload, static_cast<size_t>(n));
    return d.rfid(buf, n + 1);
}

#endif
