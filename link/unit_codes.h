// The unit's command set as the daemon uses it: unit command codes, status bytes, the
// reader commands tunnelled in unit command 0xD1 and the reader's answer codes.
// The daemon and the simulated unit both take their byte values from here.
#ifndef VORN_UNIT_CODES_H
#define VORN_UNIT_CODES_H

#include <cstdint>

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

// Payload characters of the printer commands.
namespace unitarg {
constexpr uint8_t OFF = 0x30;  // '0'
constexpr uint8_t ON = 0x31;   // '1'
}  // namespace unitarg

// Payloads of the insert and configuration commands.
namespace unitpay {
constexpr uint8_t INSERT[] = {0x32, 0x30, 0x30};  // take a card in at the slot
constexpr int CONFIG_LEN = 6;
constexpr uint8_t CONFIG_LEAD = 0x3C;  // byte 0 of every configuration
constexpr uint8_t CONFIG_MODE_3 = 0x33;  // byte 2: param bits 1 and 2 set
constexpr uint8_t CONFIG_MODE_4 = 0x34;  // byte 2: param bit 1 set, bit 2 clear
}  // namespace unitpay

// Status bytes of a reply: RPS1 bits, RPS2 classes, RPS3 details.
namespace unitstat {
constexpr uint8_t RPS1_EMPTY_CLEAR = 0x20;  // bit set: the hopper is not empty
constexpr uint8_t RPS1_CARD_INSIDE = 0x03;
constexpr uint8_t RPS1_BUSY_MASK = 0x1F;    // all clear: idle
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

// Reader commands (first data byte of unit command 0xD1).
namespace rwcmd {
constexpr uint8_t REQUEST = 0x4D;
constexpr uint8_t SELECT = 0x2D;
constexpr uint8_t READ = 0x0D;
constexpr uint8_t WRITE = 0xCD;
constexpr uint8_t PTMV = 0x8D;
constexpr uint8_t PTST = 0xED;
constexpr uint8_t HALT = 0xAD;
constexpr uint8_t COUNT = 0x6D;
constexpr uint8_t CARRIER_ON = 0x28;
constexpr uint8_t CARRIER_OFF = 0x38;
constexpr uint8_t RESET = 0xF7;
constexpr uint8_t STATUS = 0x48;
}  // namespace rwcmd

// Reader response codes (first byte of the reader's answer).
namespace rwans {
constexpr uint8_t ERR_1A = 0x1A;
constexpr uint8_t ERR_3A = 0x3A;
constexpr uint8_t ERR_2A = 0x2A;
constexpr uint8_t ERR_4A = 0x4A;
constexpr uint8_t ERR_5A = 0x5A;
constexpr uint8_t ERR_CB = 0xCB;
constexpr uint8_t VALUE = 0x4B;
constexpr uint8_t POINTER = 0x8B;
constexpr uint8_t OK_2B = 0x2B;
constexpr uint8_t STATUS = 0x0A;
constexpr uint8_t QUIET = 0x0B;  // success that is not logged
// Where the parts of an answer lie: a request answers with its identity (two info
// bytes, a 16-bit info word, the 32-bit serial, both big-endian); a read with 128 bytes.
constexpr int REQ_INFO1_AT = 1, REQ_INFO2_AT = 2, REQ_INFO3_AT = 3, REQ_SERIAL_AT = 5;
constexpr int REQ_ANSWER_LEN = 9;
constexpr int READ_DATA_AT = 1;
constexpr int READ_DATA_LEN = 128;
}  // namespace rwans

// Detail bits of a 0x1A answer (and of a failed status query) as the daemon reads them.
namespace rwdetail {
constexpr uint8_t RESET = 0x10;      // the reader itself needs a reset
constexpr uint8_t CARD_LOST = 0x20;  // contact with the card is lost
constexpr uint8_t CARRIER = 0x40;    // the carrier is off
}  // namespace rwdetail

// Second payload byte of the count command: the counter to step, two bits each.
namespace rwcount {
constexpr uint8_t MASK_A = 0xC0;
constexpr uint8_t MASK_B = 0x30;
constexpr uint8_t MASK_C = 0x0C;
constexpr uint8_t MASK_D = 0x03;
}  // namespace rwcount

// Image chunks of unit command 0x7B: a 12-byte header, then up to 236 image bytes.
namespace unitimg {
constexpr int HEADER_SIZE = 12;
constexpr int CHUNK_DATA = 236;
constexpr uint8_t END_LAST = 0x30;   // last chunk of a picture: print it
constexpr uint8_t END_MORE = 0x31;
constexpr uint8_t MODE_0 = 0x30;
constexpr uint8_t MODE_1 = 0x31;
constexpr int OFF_END = 0, OFF_MODE = 1, OFF_WIDTH = 2, OFF_HEIGHT = 4, OFF_LEFT = 6,
              OFF_TOP = 8, OFF_NUMBER = 10, OFF_COUNT = 11;
}  // namespace unitimg

#endif
