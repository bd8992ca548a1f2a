// Dispatch of client requests to the handlers of the command table.
#include <cstdio>

#include "core/daemon.h"

// The console line goes out only once the busy bit is set: the client is waiting for
// that bit, and a write to a log file on a busy host can take from tens of
// microseconds to milliseconds.
int ICCDAEMON::exec(bool announce) {
    for (const functbl_row* row = functbl; row->code != 0; ++row) {
        if ((row->code & 0xFF) != svorn->cmd) continue;
        const bool taken = lock();
        if (announce) std::fputs("exec\n", stderr);
        if (!taken) return 0;
        strayed = false;
        cmd_rfid_stat();
        (this->*(row->handler))();
        // A lost unit shows before the request ends: the alive bit is clear when the
        // client sees seqno move, whatever the last frame exchange left there.
        if (svorn->ret == RET_NOANSWER) {
            alive = false;
            setaliveflag(false);
        }
        update();
        unlock();
        return 0;
    }
    if (announce) std::fputs("exec\n", stderr);
    svorn->ret = RET_UNKNOWN;
    return -1;
}

int ICCDAEMON::cmd_exit() { return 0; }
