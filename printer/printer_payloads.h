// The single printer commands as data: which unit command each command-table code
// sends and the payload it carries, built from `param` or the feed flag.
#ifndef VORN_PRINTER_PAYLOADS_H
#define VORN_PRINTER_PAYLOADS_H

#include <cstdint>

#include "contract/vornshm.h"

namespace vornprt {

constexpr int kMaxCommandPayload = 6;

struct Payload {
    uint8_t bytes[kMaxCommandPayload];
    int len;
};

// What a payload may depend on: the client's option bits and whether the card still
// has to be fed to the antenna.
struct PayloadInput {
    uint32_t param;
    bool needfeed;
};

typedef Payload (*PayloadBuilder)(const PayloadInput& in);

struct SingleCommand {
    uint8_t code;      // command-table code
    uint8_t unitcode;  // unit command sent
    PayloadBuilder build;
    bool setsfeed;  // the card moves away from the antenna
};

// The row of a command-table code, or nullptr for a code that is not a single printer
// command (the status query, the image transfers and the sequences are not).
const SingleCommand* find_single_command(uint8_t code);

Payload init_payload(const PayloadInput& in);
Payload config_payload(const PayloadInput& in);
Payload adjust_payload(const PayloadInput& in);

}  // namespace vornprt

#endif
