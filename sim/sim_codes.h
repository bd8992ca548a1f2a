// Choices of the simulated unit where the real unit's behaviour is not fixed: which
// status class each of its refusals reports, its extra RPS1 bits and its timings.
#ifndef VORNSIM_SIM_CODES_H
#define VORNSIM_SIM_CODES_H

#include <cstdint>

#include "link/unit_codes.h"

namespace vornsim {

// Status classes the simulated unit reports for the faults it can detect itself.
constexpr uint8_t kClassNoCard = unitstat::CLASS_3;      // no card where one is needed
constexpr uint8_t kClassCardPlace = unitstat::CLASS_5;   // the card is in the wrong place
constexpr uint8_t kClassBadCommand = unitstat::CLASS_A;  // unknown code or bad payload
constexpr uint8_t kClassBadImage = unitstat::CLASS_B;    // inconsistent image chunks

// RPS1 bits of the simulated unit besides the hopper and card-inside bits.
constexpr uint8_t kRps1CardPrinting = 0x01;
constexpr uint8_t kRps1CardAntenna = 0x02;
constexpr uint8_t kRps1CardHeld = 0x03;
constexpr uint8_t kRps1Working = 0x04;  // mechanism moving or cleaning: not idle
constexpr uint8_t kRps1Open = 0x40;     // outside the idle mask on purpose

// A malformed request is drained until the line has been quiet this long, so that
// its leftover bytes (which may hold 0x05) are not taken for an enquiry.
constexpr int kDrainQuietMs = 5;
constexpr int kDrainMaxMs = 500;

// Line pacing: 38400 baud, 10 bits per byte on the wire.
constexpr int kLineBytesPerSecond = 3840;

// The loop of the unit's thread wakes at least this often for timed events.
constexpr int kTickMs = 5;

}  // namespace vornsim

#endif
