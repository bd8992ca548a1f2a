// Dispatch of client requests, the one frame exchange with the unit, and the mapping
// of the unit's status bytes to result codes.
#include <cstdio>
#include <cstring>

#include "core/daemon.h"
#include "link/link_protocol.h"
#include "link/unit_codes.h"

namespace {

constexpr long kReplyDelayMs = 100;  // the unit needs this long before it can answer ENQ

// A unit that reports 'still working' forever would hold the daemon forever; after this
// many busy replies (several minutes) it is treated as not answering and brought up again.
constexpr int kMaxBusyReplies = 3000;

struct StatusRow {
    uint8_t rps2;
    bool any_rps3;
    uint8_t rps3;
    uint8_t ret;
    int result;
};

// Unit status (class in RPS2, detail in RPS3) to result code; first match wins.
const StatusRow kStatusTable[] = {
    {unitstat::CLASS_3, true, 0, RET_CLASS_3, -1},
    {unitstat::CLASS_5, true, 0, RET_CLASS_5, -1},
    {unitstat::CLASS_60, true, 0, RET_CLASS_60, -1},
    {unitstat::CLASS_A, true, 0, RET_CLASS_A, -1},
    {unitstat::CLASS_B, true, 0, RET_CLASS_B, -1},
    {unitstat::CLASS_OK, false, unitstat::DETAIL_DONE, RET_OK, 0},
    {unitstat::CLASS_OK, false, unitstat::DETAIL_2, RET_DETAIL_2, -1},
    {unitstat::CLASS_OK, false, unitstat::DETAIL_WORKING, RET_BUSY, 1},
    {unitstat::CLASS_OK, false, unitstat::DETAIL_4, RET_STATUS_4, 0},
    {unitstat::CLASS_OK, false, unitstat::DETAIL_5, RET_STATUS_5, 0},
};

}  // namespace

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

int ICCDAEMON::arbitrate(unsigned char cmd, unsigned char* data, int len) {
    if (!icpr.send(cmd, data, len)) {
        setaliveflag(false);
        return -1;
    }
    return getresponse(cmd != unitcmd::INSERT);
}

int ICCDAEMON::getresponse(bool wait) {
    int n = 0;
    for (int busy = 0;; ++busy) {
        icprCore::sleep(kReplyDelayMs);
        n = icpr.getresponse(rv);
        if (n <= 0) return 0;
        svorn->rps1 = rv[1];
        if (!wait || rv[3] != unitstat::DETAIL_WORKING) break;
        if (busy >= kMaxBusyReplies) return 0;
    }
    svorn->rps1 = rv[1];
    svorn->rps2 = rv[2];
    svorn->rps3 = rv[3];
    setemptyflag((svorn->rps1 & unitstat::RPS1_EMPTY_CLEAR) == 0);
    setinsertedflag((svorn->rps1 & unitstat::RPS1_CARD_INSIDE) != 0);
    logstatus();
    const int datalen = n - vornlink::kReplyHeader;
    svorn->reslen = static_cast<uint8_t>(datalen);
    std::memset(svorn->resdata, 0, sizeof svorn->resdata);
    std::memcpy(svorn->resdata, rv + vornlink::kReplyHeader, static_cast<size_t>(datalen));
    setaliveflag(true);
    return n;
}

// With --log-status-changes the idle status query writes its line only when the status
// differs from the last line written (of any exchange), so an idle unit does not fill
// the log; the first query's line is always written.
void ICCDAEMON::logstatus() {
    const int32_t status = svorn->rps1 << 16 | svorn->rps2 << 8 | svorn->rps3;
    const bool repeat = logchangesonly && idlequery && queriedonce && status == laststatus;
    if (idlequery) queriedonce = true;
    laststatus = status;
    if (repeat) return;
    std::fprintf(stderr, "RPS1=0x%02x,RPS2=0x%02x,RPS3=0x%02x\n", svorn->rps1, svorn->rps2, svorn->rps3);
}

int ICCDAEMON::seterrcode() {
    svorn->retsub = 0;
    for (const StatusRow& row : kStatusTable) {
        if (row.rps2 != svorn->rps2) continue;
        if (!row.any_rps3 && row.rps3 != svorn->rps3) continue;
        svorn->ret = row.ret;
        return row.result;
    }
    svorn->ret = RET_UNKNOWN;
    return -1;
}

int ICCDAEMON::single_printer_command(unsigned char unitcode, unsigned char* data, int len) {
    if (arbitrate(unitcode, data, len) <= 0) {
        svorn->ret = RET_NOANSWER;
        return -1;
    }
    return seterrcode();
}

int ICCDAEMON::cmd_exit() { return 0; }
