// A contactless card of the simulated unit: a serial number, the identity bytes it
// answers a request with, and 2048 bytes of memory in 256 blocks of 8. Reads fetch a
// page of 16 blocks; writes store one block; the four 16-bit counters at bytes 48-55
// (most significant byte first) only step down, one at a time. Blocks 0 to 7 (issuer
// block and counters among them) cannot be written through the reader.
// Pure state, no lock: the reader that holds a card serialises access to it.
#ifndef VORNSIM_CARD_H
#define VORNSIM_CARD_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace vornsim {

class Card {
public:
    static constexpr int kBytes = 2048;
    static constexpr int kBlockBytes = 8;
    static constexpr int kBlocks = kBytes / kBlockBytes;  // 256
    static constexpr int kPageBlocks = 16;
    static constexpr int kPageBytes = kPageBlocks * kBlockBytes;  // 128
    static constexpr int kFirstWritableBlock = 8;
    static constexpr int kCounterAt = 48;  // counters A, B, C, D: 2 bytes each
    static constexpr int kCounters = 4;

    // Memory all zero.
    explicit Card(uint32_t serial = 0);

    // A card as it leaves the factory: issuer block "RZT" 0x20 0 0 0 0 (bytes 16-23),
    // counters FF F0 four times (48-55), application tag "TorvaneK" (64-71),
    // AA 55 FF FF FF FF FF FF (72-79), FF in bytes 80-127; the rest is zero.
    static Card blank(uint32_t serial);

    uint32_t serial() const { return serial_; }
    void set_serial(uint32_t s) { serial_ = s; }

    // Identity bytes of the request answer besides the serial.
    uint8_t info1 = 0x04;
    uint8_t info2 = 0x00;
    uint16_t info3 = 0x0800;

    const std::array<uint8_t, kBytes>& memory() const { return mem_; }
    std::array<uint8_t, kBytes>& memory() { return mem_; }

    // The 16 blocks from `block` into out; false (out untouched) when they would run
    // past the end of the card.
    bool read_page(int block, uint8_t* out) const;

    enum class WriteResult { Ok, OutOfRange, ReadOnly };
    WriteResult write_block(int block, const uint8_t* data);

    uint16_t counter(int index) const;
    // Lowers counter index (0-3) by one and gives the new value; false, unchanged, for
    // a counter already at 0 or an index outside 0-3.
    bool step_counter(int index, uint16_t* value);

    // Memory changes (writes and counter steps) since the card was made.
    int changes() const { return changes_; }

private:
    uint32_t serial_;
    std::array<uint8_t, kBytes> mem_{};
    int changes_ = 0;
};

}  // namespace vornsim

#endif
