/*
 * Implements the simulated card's memory. blank() lays a factory image over all-zero memory,
 * read_page copies out one 16-block page, write_block stores a single block, and step_counter
 * lowers one big-endian 16-bit counter. Writes and counter steps both bump changes_, so changes()
 * counts every change to memory.
 */
#include "sim/card.h"

#include <cstring>

#include "contract/byte_order.h"

namespace vornsim {

namespace {
constexpr uint8_t kIssuer[8] = {'R', 'Z', 'T', 0x20, 0, 0, 0, 0};
constexpr uint8_t kCountersNew[8] = {0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF0};
constexpr uint8_t kAppTag[8] = {'T', 'o', 'r', 'v', 'a', 'n', 'e', 'K'};
constexpr uint8_t kAppBlock9[8] = {0xAA, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr int kIssuerAt = 16, kAppTagAt = 64, kAppBlock9At = 72;
// kFreshDataEnd is exclusive: bytes 80-127 are 48 bytes, six blocks of 8.
constexpr int kFreshDataAt = 80, kFreshDataEnd = 128;  // data blocks 0-5 start as FF
}  // namespace

Card::Card(uint32_t serial) : serial_(serial) {}

Card Card::blank(uint32_t serial) {
    Card c(serial);
    uint8_t* m = c.mem_.data();
    std::memcpy(m + kIssuerAt, kIssuer, sizeof kIssuer);
    std::memcpy(m + kCounterAt, kCountersNew, sizeof kCountersNew);
    std::memcpy(m + kAppTagAt, kAppTag, sizeof kAppTag);
    std::memcpy(m + kAppBlock9At, kAppBlock9, sizeof kAppBlock9);
    std::memset(m + kFreshDataAt, 0xFF, kFreshDataEnd - kFreshDataAt);
    return c;
}

bool Card::read_page(int block, uint8_t* out) const {
    // The last valid start is kBlocks - kPageBlocks = 240, and a page from there ends exactly at
    // byte 2048; 241 would run one block past.
    if (block < 0 || block > kBlocks - kPageBlocks) return false;
    std::memcpy(out, mem_.data() + block * kBlockBytes, kPageBytes);
    return true;
}

Card::WriteResult Card::write_block(int block, const uint8_t* data) {
    if (block < 0 || block >= kBlocks) return WriteResult::OutOfRange;
    // Range is checked before the read-only rule, so block 300 gives OutOfRange rather than
    // ReadOnly.
    if (block < kFirstWritableBlock) return WriteResult::ReadOnly;
    std::memcpy(mem_.data() + block * kBlockBytes, data, kBlockBytes);
    ++changes_;
    return WriteResult::Ok;
}

uint16_t Card::counter(int index) const {
    if (index < 0 || index >= kCounters) return 0;
    // Counter i sits at bytes 48+2i and 49+2i. An index outside 0-3 reads as 0, the same as a
    // spent counter.
    return vornbytes::get_be16(mem_.data() + kCounterAt + 2 * index);
}

bool Card::step_counter(int index, uint16_t* value) {
    if (index < 0 || index >= kCounters) return false;
    const uint16_t v = counter(index);
    // A counter at 0 does not wrap to 0xFFFF.
    if (v == 0) return false;
    const uint16_t n = static_cast<uint16_t>(v - 1);
    vornbytes::put_be16(mem_.data() + kCounterAt + 2 * index, n);
    ++changes_;
    if (value != nullptr) *value = n;
    return true;
}

}  // namespace vornsim
