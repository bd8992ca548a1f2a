// One holder, one card: the rule that turns holder fields into card content, shared by
// every surface that takes them (vornctl and its batch file, the C API, Python and the
// station), so the same holder gives the same card bytes whichever way it came in.
//   tag     up to 8 bytes in the application block, the rest of the block 0x00
//   gen     the generation word, 0 to 65535 (also accepted under the name "generation")
//   record  up to 1968 bytes at the start of the data area; the rest of the area 0x00
// 0x00 is what a fresh card holds in its data area past the six blocks its header page
// carries (1920 of 1968 bytes): the daemon writes only the blocks that differ, so a short
// record stays a short write instead of rewriting the whole card.
#ifndef VORN_CLIENT_HOLDER_CONTENT_H
#define VORN_CLIENT_HOLDER_CONTENT_H

#include <cstdint>
#include <string>

#include "client/card_dump.h"
#include "client/card_issue.h"

namespace vornclient {

constexpr uint8_t kFreshDataByte = 0x00;
constexpr uint32_t kMaxHolderGen = 0xFFFF;

// The generation's field name as documented, and the other name taken for it.
constexpr char kGenField[] = "gen";
constexpr char kGenFieldAlias[] = "generation";

struct HolderFields {
    std::string tag;  // raw bytes
    uint32_t gen = 0;
    std::string record;  // raw bytes
};

// False with `why` naming the field that is out of range; `out` is then untouched.
bool holder_content(const HolderFields& h, IssueContent* out, std::string* why);

// The content as a whole card dump, for those who keep a job as one: the header bytes
// besides the application block and the generation word are 0.
CardDump content_dump(const IssueContent& c);

}  // namespace vornclient

#endif
