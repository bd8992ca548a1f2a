// The reader's commands and answers, tunnelled in unit command 0xD1 (unitcmd::RFID):
// command bytes, answer codes with the places of their parts, detail bits and the
// counter masks of the count command.
#ifndef VORN_READER_CODES_H
#define VORN_READER_CODES_H

#include <cstdint>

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

#endif
