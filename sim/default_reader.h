// The reader the unit has when nobody plugs in another: it answers the status
// command with "status, no detail" and every other command with the quiet success
// code, so the daemon can come up and run printer work without a card model.
#ifndef VORNSIM_DEFAULT_READER_H
#define VORNSIM_DEFAULT_READER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornsim {

std::vector<uint8_t> default_reader(const uint8_t* data, size_t len);

}  // namespace vornsim

#endif
