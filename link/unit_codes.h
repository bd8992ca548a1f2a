// The bytes every frame of the link carries besides its payload: the unit command
// codes of requests and the status bytes of replies. Printer payloads live in
// link/printer_codes.h, the reader's commands and answers in link/reader_codes.h.
// The daemon and the simulated unit both take their byte values from these.
#ifndef VORN_UNIT_CODES_H
#define VORN_UNIT_CODES_H

#include <cstdint>

#include "contract/block_fields.h"

namespace unitcmd {
constexpr uint8_t INIT = 0x10;
constexpr uint8_t STATUS = 0x20;
constexpr uint8_t INSERT = 0x33;
constexpr uint8_t CANCEL = 0x40;
constexpr uint8_t CONFIG = 0x78;
constexpr uint8_t IMAGE = 0x7B;
constexpr uint8_t EJECT = 0x80;
constexpr uint8_t CLEAN = 0xA0;
constexpr uint8_t CLEANSTOCKER = 0xA1;
constexpr uint8_t FEED = 0xB0;
constexpr uint8_t OPENCLOSE = 0xD0;
constexpr uint8_t RFID = 0xD1;
constexpr uint8_t ADJUST = 0xD2;
constexpr uint8_t VERSION = 0xF0;
}  // namespace unitcmd

// Status bytes of a reply: RPS1 bits, RPS2 classes, RPS3 details.
namespace unitstat {
constexpr uint8_t RPS1_EMPTY_CLEAR = 0x20;                   // bit set: the hopper is not empty
constexpr uint8_t RPS1_CARD_INSIDE = VORN_RPS1_CARD_INSIDE;  // clients test the same bits
constexpr uint8_t RPS1_BUSY_MASK = 0x1F;                     // all clear: idle
constexpr uint8_t CLASS_OK = '0';
constexpr uint8_t CLASS_3 = '3';
constexpr uint8_t CLASS_5 = '5';
constexpr uint8_t CLASS_60 = 0x60;
constexpr uint8_t CLASS_A = 'a';
constexpr uint8_t CLASS_B = 'b';
constexpr uint8_t DETAIL_DONE = '0';
constexpr uint8_t DETAIL_2 = '2';
constexpr uint8_t DETAIL_WORKING = '3';
constexpr uint8_t DETAIL_4 = '4';
constexpr uint8_t DETAIL_5 = '5';
}  // namespace unitstat

#endif
