/*
 * Answers a status command with the status code and a zero detail, and any other command, or an
 * empty one, with the quiet code.
 */
#include "sim/default_reader.h"

#include "link/reader_codes.h"

namespace vornsim {

std::vector<uint8_t> default_reader(const uint8_t* data, size_t len) {
    if (len > 0 && data[0] == rwcmd::STATUS) return {rwans::STATUS, 0x00};
    return {rwans::QUIET};
}

}  // namespace vornsim
