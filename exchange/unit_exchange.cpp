// The one frame exchange with the unit, and the mapping of the unit's status bytes to
// result codes.
#include "exchange/unit_exchange.h"

#include <cstdio>
#include <cstring>

#include "contract/vorn_results.h"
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

void setbit(uint8_t& byte, uint8_t mask, bool on) {
    if (on)
        byte = static_cast<uint8_t>(byte | mask);
    else
        byte = static_cast<uint8_t>(byte & ~mask);
}

}  // namespace

UnitExchange::UnitExchange(icprCore& link, bool logchangesonly) : icpr(link), logchangesonly(logchangesonly) {}

int UnitExchange::arbitrate(unsigned char cmd, unsigned char* data, int len) {
    if (!send(cmd, data, len)) return -1;
    return getresponse(cmd != unitcmd::INSERT);
}

bool UnitExchange::send(unsigned char cmd, unsigned char* data, int len) {
    if (icpr.send(cmd, data, len)) return true;
    setaliveflag(false);
    return false;
}

int UnitExchange::poll() { return icpr.getresponse(rv); }

int UnitExchange::getresponse(bool wait) {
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
void UnitExchange::logstatus() {
    const int32_t status = svorn->rps1 << 16 | svorn->rps2 << 8 | svorn->rps3;
    const bool repeat = logchangesonly && idlequery && queriedonce && status == laststatus;
    if (idlequery) queriedonce = true;
    laststatus = status;
    if (repeat) return;
    std::fprintf(stderr, "RPS1=0x%02x,RPS2=0x%02x,RPS3=0x%02x\n", svorn->rps1, svorn->rps2, svorn->rps3);
}

int UnitExchange::seterrcode() {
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

int UnitExchange::single_printer_command(unsigned char unitcode, unsigned char* data, int len) {
    if (arbitrate(unitcode, data, len) <= 0) {
        svorn->ret = RET_NOANSWER;
        return -1;
    }
    return seterrcode();
}

void UnitExchange::setaliveflag(bool on) { setbit(svorn->statflag, VORN_STAT_ALIVE, on); }
void UnitExchange::setemptyflag(bool on) { setbit(svorn->statflag, VORN_STAT_EMPTY, on); }
void UnitExchange::setinsertedflag(bool on) { setbit(svorn->statflag, VORN_STAT_INSERTED, on); }
