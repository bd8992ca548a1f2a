// Unit bring-up and the periodic status query of the service loop.
#include "core/daemon.h"
#include "link/unit_codes.h"

bool ICCDAEMON::hotstart() {
    icpr.flushrx();
    // Every bring-up here starts from a cleared result.
    svorn->ret = RET_OK;
    unsigned char off = unitarg::OFF;
    // INIT and then OPENCLOSE, both with OFF; a result of zero or less at either step fails the
    // bring-up and leaves alive unchanged.
    if (arbitrate(unitcmd::INIT, &off, 1) <= 0) return false;
    if (arbitrate(unitcmd::OPENCLOSE, &off, 1) <= 0) return false;
    alive = true;
    return true;
}

int ICCDAEMON::_stat() { return arbitrate(unitcmd::STATUS, nullptr, 0); }

int ICCDAEMON::keepalive() {
    if (_stat() <= 0) {
        svorn->ret = RET_NOANSWER;
        alive = false;
        return -1;
    }
    return seterrcode();
}
