// Payloads of the single printer commands, and the table that ties each command-table
// code to its unit command.
#include "printer/printer_payloads.h"

#include <cstring>

#include "link/printer_codes.h"
#include "link/unit_codes.h"

namespace vornprt {

// Every fixed payload must fit Payload::bytes, which bytes_of fills with memcpy.
static_assert(unitpay::CONFIG_LEN <= kMaxCommandPayload, "configuration fits a payload");
static_assert(sizeof unitpay::INSERT <= kMaxCommandPayload, "insert argument fits a payload");

namespace {

constexpr uint32_t kBit0 = 1u << 0;
constexpr uint32_t kBit1 = 1u << 1;
constexpr uint32_t kBit2 = 1u << 2;
constexpr uint32_t kBit3 = 1u << 3;

uint8_t flag_char(bool on) { return on ? unitarg::ON : unitarg::OFF; }

Payload bytes_of(const uint8_t* p, int n) {
    // Unused bytes stay zero, and n must not exceed kMaxCommandPayload.
    Payload out = {{0}, n};
    std::memcpy(out.bytes, p, static_cast<size_t>(n));
    return out;
}

Payload one_byte(uint8_t b) { return bytes_of(&b, 1); }

Payload no_payload(const PayloadInput&) { return Payload{{0}, 0}; }
Payload on_payload(const PayloadInput&) { return one_byte(unitarg::ON); }
Payload off_payload(const PayloadInput&) { return one_byte(unitarg::OFF); }
Payload insert_payload(const PayloadInput&) { return bytes_of(unitpay::INSERT, sizeof unitpay::INSERT); }

// find_single_command returns the first matching row, so each code is listed once. Open and close
// send the same unit command and differ only in their payload. Only insert and feed set setsfeed,
// because they move the card.
const SingleCommand kSingleCommands[] = {
    {CMD_PRT_INIT, unitcmd::INIT, init_payload, false},
    {CMD_PRT_INSERT, unitcmd::INSERT, insert_payload, true},
    {CMD_PRT_CANCEL, unitcmd::CANCEL, no_payload, false},
    {CMD_PRT_CONFIG, unitcmd::CONFIG, config_payload, false},
    {CMD_PRT_EJECT, unitcmd::EJECT, no_payload, false},
    {CMD_PRT_CLEAN, unitcmd::CLEAN, no_payload, false},
    {CMD_PRT_FEED, unitcmd::FEED, on_payload, true},
    {CMD_PRT_OPEN, unitcmd::OPENCLOSE, on_payload, false},
    {CMD_PRT_CLOSE, unitcmd::OPENCLOSE, off_payload, false},
    {CMD_PRT_ADJUST, unitcmd::ADJUST, adjust_payload, false},
    {CMD_PRT_CLEANSTOCKER, unitcmd::CLEANSTOCKER, off_payload, false},
    {CMD_PRT_VERSION, unitcmd::VERSION, no_payload, false},
};

}  // namespace

// A linear search over the twelve rows; a code that is not listed yields nullptr.
const SingleCommand* find_single_command(uint8_t c) {
    for (const SingleCommand& row : kSingleCommands)
        if (row.code == c) return &row;
    return nullptr;
}

// Bit 0 of param chooses '1' or '0' as the only payload byte.
Payload init_payload(const PayloadInput& in) { return one_byte(flag_char(in.param & kBit0)); }

Payload config_payload(const PayloadInput& in) {
    uint8_t mode = unitarg::OFF;
    // Bit 2 counts only when bit 1 is set; without bit 1, the mode byte is '0'.
    if (in.param & kBit1) mode = (in.param & kBit2) ? unitpay::CONFIG_MODE_3 : unitpay::CONFIG_MODE_4;
    // For example, param 0x0B (bits 0, 1 and 3) gives the lead byte, '1', CONFIG_MODE_4, '0', '0',
    // '1'.
    const uint8_t b[unitpay::CONFIG_LEN] = {
        unitpay::CONFIG_LEAD, flag_char(in.param & kBit0), mode, unitarg::OFF,
        unitarg::OFF,         flag_char(in.param & kBit3),
    };
    return bytes_of(b, unitpay::CONFIG_LEN);
}

// Sends '1' while the card still has to be fed to the antenna, and '0' otherwise.
Payload adjust_payload(const PayloadInput& in) { return one_byte(flag_char(in.needfeed)); }

}  // namespace vornprt
