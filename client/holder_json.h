// The generation field of a holder given as JSON (a batch line, vornctl's options, the
// station's API), under either of its names. Header-only: the library itself carries
// no JSON parser, its tools and the station do.
#ifndef VORN_CLIENT_HOLDER_JSON_H
#define VORN_CLIENT_HOLDER_JSON_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client/holder_content.h"

namespace vornclient {

// Sets `gen` when the object names a generation; false with `why` when it is named
// twice or is not a whole number from 0 to 65535.
inline bool holder_gen_of(const nlohmann::json& j, uint32_t* gen, std::string* why) {
    if (j.contains(kGenField) && j.contains(kGenFieldAlias)) {
        *why = std::string("give \"") + kGenField + "\" or \"" + kGenFieldAlias + "\", not both";
        return false;
    }
    const char* name = j.contains(kGenField) ? kGenField : kGenFieldAlias;
    if (!j.contains(name)) return true;
    if (!j[name].is_number_unsigned() || j[name].get<uint64_t>() > kMaxHolderGen) {
        *why = std::string("\"") + name + "\" must be a number from 0 to " + std::to_string(kMaxHolderGen);
        return false;
    }
    *gen = static_cast<uint32_t>(j[name].get<uint64_t>());
    return true;
}

}  // namespace vornclient

#endif
