// The card's memory as the daemon sees it: 256 blocks of 8 bytes, read by pages of 16
// blocks, written by single blocks. Blocks 0-9 are the header, blocks 10-255 the data
// area; data block k is card block k + 10. Offsets are card byte numbers.
#ifndef VORN_CARD_LAYOUT_H
#define VORN_CARD_LAYOUT_H

#include <cstdint>

namespace cardlay {

constexpr int kCardBytes = 2048;
constexpr int kBlockBytes = 8;
constexpr int kCardBlocks = kCardBytes / kBlockBytes;  // 256
constexpr int kPageBlocks = 16;
constexpr int kPageBytes = kPageBlocks * kBlockBytes;  // 128
constexpr int kPages = kCardBlocks / kPageBlocks;      // 16
constexpr int kDataPages = kPages - 1;                 // pages 1-15 hold data only

// The data area.
constexpr int kHeaderBlocks = 10;                         // data block k = card block k + 10
constexpr int kDataBlocks = kCardBlocks - kHeaderBlocks;  // 246
constexpr int kDataAt = kHeaderBlocks * kBlockBytes;      // card byte 80
// Data blocks 0-5 share page 0 with the header; a header read brings them along.
constexpr int kPage0DataBytes = kPageBytes - kDataAt;  // 48

// Header fields.
constexpr int kIssuerAt = 16;   // block 2: must equal the issuer block
constexpr int kConfAt = 44;     // 32-bit, most significant byte first
constexpr int kCounterAt = 48;  // counters A, B, C, D: 16-bit, most significant first
constexpr int kCounterBytes = 8;
constexpr int kAppBlock = 8;                     // application tag, or the client's 8 header bytes
constexpr int kAppAt = kAppBlock * kBlockBytes;  // 64
constexpr int kGenBlock = 9;                     // generation word, then six bytes written as zero
constexpr int kGenAt = kGenBlock * kBlockBytes;  // 72, least significant byte first
constexpr int kGenTailAt = kGenAt + 2;           // 74
constexpr int kGenTailBytes = kBlockBytes - 2;   // 6
// Blocks 8 and 9, the part of the header that the daemon writes and reports.
constexpr int kHeaderWriteAt = kAppAt;
constexpr int kHeaderWriteBytes = 2 * kBlockBytes;  // 16

// Counters of a card that was never issued: FF F0 in all four.
constexpr uint16_t kCounterFresh = 0xFFF0;
// Counter indices of the reader's count command.
constexpr int kCountA = 0;  // stepped when a write begins
constexpr int kCountB = 1;  // stepped when a write is complete
constexpr int kCountC = 2;  // parity: odd means void
constexpr int kCountD = 3;  // stepped on the client's request, only reported
constexpr uint32_t kCountIndexMask = 0x3;

// Generation word: bits 0-13 count inheritances, bit 14 marks a recovered card.
constexpr uint16_t kGenCountMask = 0x3FFF;
constexpr uint16_t kGenRecoveredBit = 0x4000;
constexpr uint16_t kGenRecovered = kGenRecoveredBit;  // what a recovery writes

// The first card block and the card byte of data block k.
constexpr int data_block(int k) { return k + kHeaderBlocks; }
constexpr int data_byte(int k) { return kDataAt + k * kBlockBytes; }

}  // namespace cardlay

#endif
