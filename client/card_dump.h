// Card dump files: the card's 2048 bytes in card order, as vornctl reads and writes
// them. Only files of exactly 2048 bytes are accepted, so that a truncated or wrong
// file is refused before anything reaches a card.
#ifndef VORN_CLIENT_CARD_DUMP_H
#define VORN_CLIENT_CARD_DUMP_H

#include <array>
#include <cstdint>
#include <string>

#include "client/vornclient.h"
#include "contract/card_layout.h"

namespace vornclient {

// Card bytes by name, from the card layout the daemon uses (contract/card_layout.h).
constexpr size_t kCardSize = cardlay::kCardBytes;
constexpr size_t kCardDataStart = cardlay::kDataAt;  // card byte b is carddata[b - kCardDataStart]
constexpr size_t kCardConfOffset = cardlay::kConfAt;
constexpr size_t kCountersOffset = cardlay::kCounterAt;
constexpr size_t kAppTagOffset = cardlay::kAppAt;
constexpr size_t kAppGenOffset = cardlay::kGenAt;
constexpr size_t kHeaderTailOffset = cardlay::kGenTailAt;
constexpr size_t kHeaderTailSize = cardlay::kGenTailBytes;

static_assert(kCardDataStart + VORN_CARDDATA_SIZE == kCardSize, "data area ends with the card");

using CardDump = std::array<uint8_t, kCardSize>;

// Reads a dump; false with `why` set for a missing file, anything but a regular
// file, or a size other than 2048 bytes.
bool load_dump(const std::string& path, CardDump* dump, std::string* why);

// Whether a dump may be written at `path`, asked before the card is read: its
// directory must take a new file, and anything already there must be a regular file
// that may be replaced (`overwrite`). False with `why` set otherwise.
bool dump_target_ok(const std::string& path, bool overwrite, std::string* why);

// Writes a dump through a temporary file and a rename, so a failed write never
// leaves half a dump. Checks the target as dump_target_ok() does: a rename never
// replaces a device, a directory or a link.
bool save_dump(const std::string& path, const CardDump& dump, bool overwrite, std::string* why);

// The card as the daemon reports it after a header read and a full read. Header
// bytes the daemon does not report (0-43 and 56-63) are 0.
CardDump dump_from_reads(const Outputs& header, const Outputs& data);

CardData dump_carddata(const CardDump& d);
AppTag dump_apptag(const CardDump& d);
// The generation word of bytes 72-73 (card order, least significant byte first) as
// the block's `appgen` holds it: host order.
uint16_t dump_appgen(const CardDump& d);

}  // namespace vornclient

#endif
