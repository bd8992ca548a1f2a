// Unit bring-up and the periodic status query of the service loop.
#include <cstdio>
#include <cstring>

#include "core/daemon.h"
#include "link/printer_codes.h"
#include "link/unit_codes.h"

bool ICCDAEMON::portready() {
    if (icpr.ensureopen()) {
        reportedopenerr = 0;
        return true;
    }
    const int err = icpr.openerror();
    if (err != reportedopenerr) {
        std::fprintf(stderr, "cannot open serial device %s: %s\n", icpr.devicename().c_str(), std::strerror(err));
        reportedopenerr = err;
    }
    return false;
}

bool ICCDAEMON::hotstart() {
    if (!portready()) return false;
    icpr.flushrx();
    // Only the first bring-up starts from a cleared result. After a lost unit the
    // client must still find the 0x80 of the command that lost it; the next status
    // query overwrites it as usual.
    if (!everup) svorn->ret = RET_OK;
    unsigned char off = unitarg::OFF;
    if (unit.arbitrate(unitcmd::INIT, &off, 1) <= 0) return false;
    if (unit.arbitrate(unitcmd::OPENCLOSE, &off, 1) <= 0) return false;
    alive = true;
    everup = true;
    return true;
}

int ICCDAEMON::_stat() { return unit.arbitrate(unitcmd::STATUS, nullptr, 0); }

int ICCDAEMON::keepalive() {
    unit.setidlequery(true);
    const int n = _stat();
    unit.setidlequery(false);
    if (n <= 0) {
        svorn->ret = RET_NOANSWER;
        alive = false;
        return -1;
    }
    return unit.seterrcode();
}
