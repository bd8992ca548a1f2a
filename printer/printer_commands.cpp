// Single printer commands: one frame to the unit, its reply into the block.
#include "core/daemon.h"
#include "link/unit_codes.h"

int ICCDAEMON::cmd_prt_status() {
    if (_stat() <= 0) {
        svorn->ret = RET_NOANSWER;
        return -1;
    }
    return seterrcode();
}
