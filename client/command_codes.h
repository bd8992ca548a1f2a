// The daemon's command codes with their names, and what a client needs to know to
// wait for each: how long it may run, whether it looks at the cancel bit, and which
// field shows its progress.
#ifndef VORN_CLIENT_COMMAND_CODES_H
#define VORN_CLIENT_COMMAND_CODES_H

#include <cstdint>

namespace vornclient {

enum Command : uint8_t {
    CMD_PRT_INIT = 0x10,
    CMD_PRT_STATUS = 0x11,
    CMD_PRT_INSERT = 0x12,
    CMD_PRT_CANCEL = 0x13,
    CMD_PRT_CONFIG = 0x14,
    CMD_PRT_IMAGE = 0x15,
    CMD_PRT_PARTIMAGE = 0x16,
    CMD_PRT_EJECT = 0x17,
    CMD_PRT_CLEAN = 0x18,
    CMD_PRT_FEED = 0x19,
    CMD_PRT_OPEN = 0x1A,
    CMD_PRT_CLOSE = 0x1B,
    CMD_PRT_ADJUST = 0x1C,
    CMD_PRT_CLEANSTOCKER = 0x1D,
    CMD_PRT_VERSION = 0x1E,
    CMD_EXIT = 0x1F,
    CMD_RFID_REQ = 0x40,
    CMD_RFID_SEL = 0x41,
    CMD_RFID_READ = 0x42,
    CMD_RFID_WRITE = 0x43,
    CMD_RFID_PTMV = 0x44,
    CMD_RFID_PTST = 0x45,
    CMD_RFID_HALT = 0x46,
    CMD_RFID_COUNT = 0x47,
    CMD_RFID_CARRIER_ON = 0x48,
    CMD_RFID_CARRIER_OFF = 0x49,
    CMD_RFID_RESET = 0x4A,
    CMD_RFID_STAT = 0x4B,
    ATOM_WAITINSERTANDHOLD = 0x80,
    ATOM_ADJUSTSEQALL = 0x81,
    ATOM_READHEADER = 0x82,
    ATOM_READALL = 0x83,
    ATOM_READSELECT = 0x84,
    ATOM_WRITEALL = 0x85,
    ATOM_RECOVERCARD = 0x86,
    ATOM_VOIDCARD = 0x87,
    ATOM_RECOVERCOUNTER = 0x88,
    ATOM_INHERITCARD = 0x89,
    ATOM_EJECTANDCLOSE = 0x8A,
    ATOM_MAINTENANCE = 0x8B,
    ATOM_FEEDNEW = 0x8C,
    ATOM_CREATEINTERIM = 0x8D,
};

// Which field of the block shows how far a running command has come.
enum class ProgressField : uint8_t { None, Image, Pages };

struct CommandInfo {
    uint8_t code;
    const char* name;      // the daemon's handler name
    const char* text;      // one line for people
    uint32_t timeout_ms;   // default time a client waits for the command to end
    bool cancellable;      // the command looks at the cancel bit
    ProgressField progress;
};

// The row for a code, or nullptr when the daemon's table has no such code.
const CommandInfo* command_info(uint8_t code);

const CommandInfo* command_table_begin();
const CommandInfo* command_table_end();

// Time-out for codes outside the table.
constexpr uint32_t kDefaultTimeoutMs = 30000;

}  // namespace vornclient

#endif
