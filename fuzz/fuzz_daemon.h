// What the daemon fuzz targets share: one ICCDAEMON per fuzzing process on a segment of
// its own, put back into its start-up state before every input, and the checks that
// every outcome must pass whatever the input was.
//
// The segment is mapped by the system, not by the allocator, so AddressSanitizer does
// not know where it ends. The harness poisons the block's reserved stretches and the
// rest of the mapping: a daemon access there is reported like a heap overflow.
#ifndef VORN_FUZZ_DAEMON_H
#define VORN_FUZZ_DAEMON_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/daemon.h"

namespace vornfuzz {

// The process's daemon, its serial port on `device` (reopened when the device changes).
ICCDAEMON& daemon_on(const std::string& device);

// The state right after start-up: block cleared with seqno and blockptr as the
// constructor leaves them, working image and flags cleared.
void reset_state(ICCDAEMON& d);

// A client's write into the block (the harness may write anywhere a client can).
void client_write(ICCDAEMON& d, size_t offset, const uint8_t* p, size_t n);

// A read of the block by the harness (reserved stretches included).
void client_read(ICCDAEMON& d, size_t offset, uint8_t* out, size_t n);

// Submits the request now in the block as a client does (seqno + 1), serves it through
// the daemon's service step and checks the outcome. Returns exec()'s value.
int submit_and_run(ICCDAEMON& d);

// Checks that hold after anything the daemon did; a violation aborts with a message.
void check_block(const VORNSHM* b);

// Sleeps of the daemon also last us_per_ms real microseconds per virtual millisecond
// (0: no real time passes), so a unit thread can keep up. Another hook may run too.
void set_real_time(unsigned us_per_ms);
void set_sleep_listener(void (*listener)(long ms));

// Daemon console lines go nowhere unless VORN_FUZZ_VERBOSE is set; sanitizer reports
// are written to the descriptor directly and still appear.
void quiet_console();

[[noreturn]] void fail(const char* what, unsigned value);

}  // namespace vornfuzz

#endif
