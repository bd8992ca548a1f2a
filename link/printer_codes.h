// Payload bytes of the printer's unit commands: argument characters, the insert and
// configuration payloads, and the chunks of an image transfer.
#ifndef VORN_PRINTER_CODES_H
#define VORN_PRINTER_CODES_H

#include <cstdint>

// Payload characters of the printer commands.
namespace unitarg {
constexpr uint8_t OFF = 0x30;  // '0'
constexpr uint8_t ON = 0x31;   // '1'
}  // namespace unitarg

// Payloads of the insert and configuration commands.
namespace unitpay {
constexpr uint8_t INSERT[] = {0x32, 0x30, 0x30};  // take a card in at the slot
constexpr int CONFIG_LEN = 6;
constexpr uint8_t CONFIG_LEAD = 0x3C;    // byte 0 of every configuration
constexpr uint8_t CONFIG_MODE_3 = 0x33;  // byte 2: param bits 1 and 2 set
constexpr uint8_t CONFIG_MODE_4 = 0x34;  // byte 2: param bit 1 set, bit 2 clear
}  // namespace unitpay

// Image chunks of unit command 0x7B: a 12-byte header, then up to 236 image bytes.
namespace unitimg {
constexpr int HEADER_SIZE = 12;
constexpr int CHUNK_DATA = 236;
constexpr uint8_t END_LAST = 0x30;  // last chunk of a picture: print it
constexpr uint8_t END_MORE = 0x31;
constexpr uint8_t MODE_0 = 0x30;
constexpr uint8_t MODE_1 = 0x31;
constexpr int OFF_END = 0, OFF_MODE = 1, OFF_WIDTH = 2, OFF_HEIGHT = 4, OFF_LEFT = 6, OFF_TOP = 8, OFF_NUMBER = 10,
              OFF_COUNT = 11;
}  // namespace unitimg

#endif
