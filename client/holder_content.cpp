/*
 * Checks holder fields against the fixed sizes of IssueContent and turns them into card content,
 * or lays finished content out as a whole card dump. holder_content checks every field before it
 * writes anything, and pads the unused parts of the tag and data arrays. content_dump starts from
 * a zeroed dump, so only the application tag, the generation word and the data area are set.
 */
#include "client/holder_content.h"

#include <algorithm>
#include <cstring>

#include "contract/byte_order.h"

namespace vornclient {

// Every check comes before the first write to `c`, so `out` is untouched on failure. The tag is
// padded with 0 and the record with kFreshDataByte; for example, a 5-byte tag in the 8-byte block
// ends in three 0x00 bytes.
bool holder_content(const HolderFields& h, IssueContent* out, std::string* why) {
    IssueContent c;
    if (h.tag.size() > c.tag.size()) {
        *why = "the tag is " + std::to_string(h.tag.size()) + " bytes; it has at most " + std::to_string(c.tag.size());
        return false;
    }
    if (h.gen > kMaxHolderGen) {
        *why = "the generation must be a number from 0 to " + std::to_string(kMaxHolderGen);
        return false;
    }
    if (h.record.size() > c.data.size()) {
        *why = "the record is " + std::to_string(h.record.size()) + " bytes; a card holds " +
               std::to_string(c.data.size());
        return false;
    }
    c.tag.fill(0);
    std::copy(h.tag.begin(), h.tag.end(), c.tag.begin());
    c.gen = static_cast<uint16_t>(h.gen);
    c.data.fill(kFreshDataByte);
    std::copy(h.record.begin(), h.record.end(), c.data.begin());
    *out = c;
    return true;
}

// `d{}` zeroes the whole dump. The generation is stored little-endian, so gen 0x0102 becomes the
// bytes 02 01.
CardDump content_dump(const IssueContent& c) {
    CardDump d{};
    std::memcpy(&d[kAppTagOffset], c.tag.data(), c.tag.size());
    vornbytes::put_le16(&d[kAppGenOffset], c.gen);
    std::memcpy(&d[kCardDataStart], c.data.data(), c.data.size());
    return d;
}

}  // namespace vornclient
