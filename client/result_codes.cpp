/*
 * Maps the daemon's result codes and the client's own error values to names, texts and, for
 * results, a severity. The result table is expanded from the VORN_RESULT_LIST row macro, and both
 * lookups scan their table linearly, returning the first match. An unlisted result code gets a
 * shared UNKNOWN entry, and an unlisted client error falls back to the SYSTEM row.
 */
#include "client/result_codes.h"

namespace vornclient {
namespace {

// Every code the daemon can leave in `ret`, plus the client's own pending mark.
const ResultInfo kResults[] = {
#define VORN_CLIENT_RESULT_ROW(constant, code, name, text, severity) {constant, name, text, Severity::severity},
    VORN_RESULT_LIST(VORN_CLIENT_RESULT_ROW)
#undef VORN_CLIENT_RESULT_ROW
};

// Returned for unlisted codes. result_known compares addresses rather than codes, so a real code 0
// in the table still counts as known.
const ResultInfo kUnknownResult = {0, "UNKNOWN", "result code not known to this client", Severity::Error};

const ClientErrorInfo kClientErrors[] = {
    {ClientError::None, "NONE", "no client error"},
    {ClientError::NoBlock, "NO_BLOCK", "daemon not running (no command block)"},
    {ClientError::NotRunning, "NOT_RUNNING", "daemon not running"},
    {ClientError::NotAnswering, "NOT_ANSWERING", "daemon not answering"},
    {ClientError::Busy, "BUSY", "daemon busy with another command for the whole time-out"},
    {ClientError::Locked, "LOCKED", "another client held the command block for the whole time-out"},
    {ClientError::TimedOut, "TIMED_OUT", "command still running at the time-out"},
    {ClientError::Refused, "REFUSED", "command not supported"},
    {ClientError::Withdrawn, "WITHDRAWN", "canceled before the daemon started the command"},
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

const ClientErrorInfo& client_error_info(ClientError e) {
    for (const ClientErrorInfo& c : kClientErrors)
        if (c.error == e) return c;
    // The fallback picks the row at the index equal to System's enum value.
    return kClientErrors[static_cast<int>(ClientError::System)];
}

}  // namespace vornclient
