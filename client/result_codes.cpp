#include "client/result_codes.h"

#include <iterator>

namespace vornclient {
namespace {

constexpr Severity kOk = Severity::Ok;
constexpr Severity kWarn = Severity::Warning;
constexpr Severity kStop = Severity::Cancelled;
constexpr Severity kErr = Severity::Error;

// Every code the daemon can leave in `ret`, plus the client's own pending mark.
const ResultInfo kResults[] = {
    {0x00, "OK", "done", kOk},
    {0x01, "UNIT_WORKING", "unit still working (status 0/3)", kWarn},
    {0x02, "UNIT_STATUS_0_4", "unit status class 0, detail 4", kOk},
    {0x03, "UNIT_STATUS_0_5", "unit status class 0, detail 5", kOk},
    {0x04, "CARD_BLANK", "the card is blank", kOk},
    {0x05, "CARD_INTERIM", "the card is interim", kOk},
    {0x06, "READING", "card page reading started", kOk},
    {0x07, "STOPPED", "sequence stopped (cancel or time limit), unit put back", kStop},
    {0x80, "NO_ANSWER", "the unit did not take the frame or did not answer", kErr},
    {0x81, "UNIT_CLASS_3", "unit status class 3", kErr},
    {0x82, "UNIT_CLASS_5", "unit status class 5", kErr},
    {0x83, "UNIT_CLASS_60", "unit status class 0x60, or the final close failed", kErr},
    {0x84, "UNIT_CLASS_A", "unit status class a", kErr},
    {0x85, "UNIT_CLASS_B", "unit status class b", kErr},
    {0x86, "UNIT_STATUS_0_2", "unit status class 0, detail 2", kErr},
    {0x87, "READER_NO_DATA", "the unit answered the reader frame without reader data", kErr},
    {0x88, "READER_1A", "reader answered 0x1A (detail in retsub)", kErr},
    {0x89, "READER_3A", "reader answered 0x3A (detail in retsub)", kErr},
    {0x8A, "READER_2A", "reader answered 0x2A (detail in retsub)", kErr},
    {0x8B, "READER_4A", "reader answered 0x4A (detail in retsub)", kErr},
    {0x8C, "READER_5A", "reader answered 0x5A (detail in retsub)", kErr},
    {0x8D, "READER_CB", "reader answered 0xCB (detail in retsub)", kErr},
    {0x8E, "OTHER_CARD", "another card is at the antenna than the one read before", kErr},
    {0x8F, "VERIFY_FAILED", "the card does not hold what was written", kErr},
    {0x90, "BAD_HEADER", "issuer block or card header not accepted", kErr},
    {0x91, "CARD_VOID", "the card is void, or voiding failed", kWarn},
    {0x92, "UNFINISHED_WRITE", "counter A below counter B: a card write did not complete", kWarn},
    {kRetPending, "PENDING", "request submitted, no result yet", kErr},
    {0x94, "BAD_COUNTERS", "counter A above counter B, or a needed counter is 0", kErr},
    {0x95, "CANCELLED", "stopped by the client's cancel request", kStop},
    {0xFF, "UNSUPPORTED", "command not supported, or unit status outside the tables", kErr},
};

const ResultInfo kUnknownResult = {0, "UNKNOWN", "result code not known to this client", kErr};

const ClientErrorInfo kClientErrors[] = {
    {ClientError::None, "NONE", "no client error"},
    {ClientError::NoBlock, "NO_BLOCK", "daemon not running (no command block)"},
    {ClientError::NotRunning, "NOT_RUNNING", "daemon not running"},
    {ClientError::NotAnswering, "NOT_ANSWERING", "daemon not answering"},
    {ClientError::Busy, "BUSY", "daemon busy with another command for the whole time-out"},
    {ClientError::Locked, "LOCKED", "another client held the command block for the whole time-out"},
    {ClientError::TimedOut, "TIMED_OUT", "command still running at the time-out"},
    {ClientError::Refused, "REFUSED", "command not supported"},
    {ClientError::Withdrawn, "WITHDRAWN", "cancelled before the daemon started the command"},
    {ClientError::BadInput, "BAD_INPUT", "input refused, nothing was sent"},
    {ClientError::System, "SYSTEM", "system call failed"},
    {ClientError::UnitLost, "UNIT_LOST", "the unit stopped answering during the command; no result is valid"},
    {ClientError::DaemonGone, "DAEMON_GONE", "daemon gone while the command was pending or running"},
    {ClientError::PartialRead, "PARTIAL_READ", "the card read stopped before its last page; no data is complete"},
};

}  // namespace

const ResultInfo& result_info(uint8_t code) {
    for (const ResultInfo& r : kResults)
        if (r.code == code) return r;
    return kUnknownResult;
}

bool result_known(uint8_t code) { return &result_info(code) != &kUnknownResult; }

const ResultInfo* result_table_begin() { return std::begin(kResults); }
const ResultInfo* result_table_end() { return std::end(kResults); }

const ClientErrorInfo& client_error_info(ClientError e) {
    for (const ClientErrorInfo& c : kClientErrors)
        if (c.error == e) return c;
    return kClientErrors[static_cast<int>(ClientError::System)];
}

}  // namespace vornclient
