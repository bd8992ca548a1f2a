// Names and one-line texts for every result code the daemon leaves in `ret` (rows from
// the result list, contract/vorn_results.h), and for the failures the client library itself
// reports when no result could be had. vornctl, the library and the tests share it.
#ifndef VORN_CLIENT_RESULT_CODES_H
#define VORN_CLIENT_RESULT_CODES_H

#include <cstdint>

#include "contract/vornshm.h"

namespace vornclient {

// How a result reads for a caller: Ok and Warning mean the command did its work.
enum class Severity : uint8_t { Ok, Warning, Cancelled, Error };

struct ResultInfo {
    uint8_t code;
    const char* name;  // upper-case identifier, stable for scripts
    const char* text;  // one line for people
    Severity severity;
};

// The entry for a code; codes outside the table get a generic "UNKNOWN" entry.
const ResultInfo& result_info(uint8_t code);
// True when the code has its own row in the table.
bool result_known(uint8_t code);

// Failures seen by the client before or instead of a daemon result.
enum class ClientError : int {
    None = 0,
    NoBlock,       // no segment with that key
    NotRunning,    // segment left behind, nobody serves it
    NotAnswering,  // the daemon does not pick the request up
    Busy,          // another command kept running for the whole time-out
    Locked,        // another client kept the client lock for the whole time-out
    TimedOut,      // our command was started but had not ended at the time-out
    Refused,       // the daemon does not know the command code
    Withdrawn,     // cancelled before the daemon started it; nothing ran
    BadInput,      // argument or file refused before anything was sent
    System,        // a system call failed (shmat, open, ...)
    UnitLost,      // the unit stopped answering during the command; its results are void
    DaemonGone,    // the daemon ended while our command was pending or running
    PartialRead,   // a multi-page card read ended before its last page
};

struct ClientErrorInfo {
    ClientError error;
    const char* name;
    const char* text;
};

const ClientErrorInfo& client_error_info(ClientError e);

}  // namespace vornclient

#endif
