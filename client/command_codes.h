// The daemon's command codes with their names, and what a client needs to know to
// wait for each: how long it may run, whether it looks at the cancel bit, and which
// field shows its progress. The rows come from the command list, contract/vorn_commands.h.
#ifndef VORN_CLIENT_COMMAND_CODES_H
#define VORN_CLIENT_COMMAND_CODES_H

#include <cstdint>

#include "contract/vornshm.h"

namespace vornclient {

// Which field of the block shows how far a running command has come.
enum class ProgressField : uint8_t { None, Image, Pages };

struct CommandInfo {
    uint8_t code;
    const char* name;     // the daemon's handler name
    const char* text;     // one line for people
    uint32_t timeout_ms;  // default time a client waits for the command to end
    bool cancellable;     // the command looks at the cancel bit
    ProgressField progress;
};

// The row for a code, or nullptr when the daemon's table has no such code.
const CommandInfo* command_info(uint8_t code);

// Time-out for codes outside the table: as long as a single unit exchange may take.
constexpr uint32_t kDefaultTimeoutMs = VORN_TIMEOUT_SINGLE_MS;

}  // namespace vornclient

#endif
