// Printer sequences: whole procedures in one request, each opened and closed around
// the unit's work.
#include "printer/printer_sequences.h"

#include "core/daemon.h"
#include "link/printer_codes.h"
#include "link/unit_codes.h"

namespace {

bool past(uint32_t t0, uint32_t limitms) { return static_cast<uint32_t>(icprCore::_clk() - t0) >= limitms; }

bool idle(const unsigned char* reply) { return (reply[1] & unitstat::RPS1_BUSY_MASK) == 0; }

}  // namespace

int ICCDAEMON::atom_waitinsertandhold() {
    clearcancelflag();
    svorn->retsub = 0;
    const int opened = cmd_prt_open();
    if (opened != 0) return opened;
    // A cancel left over from before the open must not end the wait at once.
    clearcancelflag();
    cmd_prt_insert();
    const uint32_t t0 = icprCore::_clk();
    while (svorn->ret == RET_BUSY || svorn->ret == RET_STATUS_4) {
        if (iscancelled() || past(t0, vornprt::kInsertWaitMs)) {
            cmd_prt_cancel();
            const int closed = cmd_prt_close();
            if (closed != 0) {
                svorn->ret = RET_CLASS_60;
                return closed;
            }
            svorn->ret = RET_STOPPED;
            return 0;
        }
        icprCore::sleep(vornprt::kPollPauseMs);
        // A failed poll leaves the status bytes, so the wait goes on.
        unit.getresponse(false);
        unit.seterrcode();
    }
    const uint8_t waited = svorn->ret;
    svorn->retsub = 1;
    const int closed = cmd_prt_close();
    if (closed != 0) {
        svorn->ret = RET_CLASS_60;
        return closed;
    }
    if (waited == RET_CLASS_3) {
        svorn->ret = RET_CLASS_3;
        return 1;
    }
    // The close went well, but the wait itself failed: report that, not the close.
    if (waited >= RET_NOANSWER) {
        svorn->ret = waited;
        return -1;
    }
    return 0;
}

int ICCDAEMON::_prt_waitidle(uint32_t limitms) {
    const uint32_t t0 = icprCore::_clk();
    for (;;) {
        icprCore::sleep(vornprt::kPollPauseMs);
        if (unit.poll() <= 0) break;
        if (idle(unit.reply())) return 0;
        if (past(t0, limitms)) break;
    }
    svorn->ret = RET_NOANSWER;
    return -1;
}

int ICCDAEMON::atom_ejectandclose() {
    int r = cmd_prt_open();
    if (r != 0) return r;
    r = cmd_prt_eject();
    if (r != 0) return r;
    if (_prt_waitidle(vornprt::kUnitWorkLimitMs) != 0) return -1;
    icprCore::sleep(vornprt::kSettleMs);
    const int closed = cmd_prt_close();
    if (closed != 0) {
        cmd_prt_open();
        svorn->ret = RET_CLASS_60;
        return closed;
    }
    return 0;
}

int ICCDAEMON::_prt_waitclean(uint32_t limitms) {
    const uint32_t t0 = icprCore::_clk();
    int failures = 0;
    for (;;) {
        // No pause: a raw poll waits for its reply. A failed one is tested with the
        // reply before it, as the unit last reported.
        if (unit.poll() <= 0) {
            if (++failures >= vornprt::kCleanPollFailures) {
                svorn->ret = RET_NOANSWER;
                return -1;
            }
        } else if (iscancelled()) {
            return 1;
        }
        if (unit.reply()[3] == unitstat::DETAIL_DONE && idle(unit.reply())) return 0;
        if (past(t0, limitms)) {
            svorn->ret = RET_NOANSWER;
            return -1;
        }
    }
}

int ICCDAEMON::atom_maintenance() {
    clearcancelflag();
    int r = cmd_prt_open();
    if (r != 0) return r;
    r = cmd_prt_clean();
    if (r != 0) return r;
    const int waited = _prt_waitclean(vornprt::kUnitWorkLimitMs);
    if (waited < 0) return -1;
    if (waited > 0) {
        // Cancel: initialising stops the cleaning and puts the unit back.
        unsigned char full = unitarg::ON;
        if (unit.arbitrate(unitcmd::INIT, &full, 1) <= 0) {
            svorn->ret = RET_NOANSWER;
            return -1;
        }
        svorn->ret = RET_STOPPED;
        return 0;
    }
    int closed = 0;
    for (int t = 0; t < vornprt::kCleanCloseTries; ++t) {
        icprCore::sleep(vornprt::kSettleMs);
        closed = cmd_prt_close();
        if (closed == 0) {
            svorn->ret = RET_OK;
            return 0;
        }
    }
    svorn->ret = RET_CLASS_60;
    return closed;
}
