// Time limits and counts of the printer sequences (wait for a card, eject and close,
// maintenance).
#ifndef VORN_PRINTER_SEQUENCES_H
#define VORN_PRINTER_SEQUENCES_H

#include <cstdint>

namespace vornprt {

// The wait for a card ends this long after the insert was sent.
constexpr uint32_t kInsertWaitMs = 35000;

// Pause before each reported poll of the insert wait and each raw poll of the eject.
constexpr long kPollPauseMs = 100;

// The unit settles this long before each close that follows its own work.
constexpr long kSettleMs = 1000;

// The maintenance gives up on this failed poll, counted over the whole cleaning.
constexpr int kCleanPollFailures = 12;
constexpr int kCleanCloseTries = 3;

// A unit that keeps answering but never finishes an eject or a cleaning would hold the
// daemon forever; after this long it is treated as not answering and brought up again.
constexpr uint32_t kUnitWorkLimitMs = 5u * 60u * 1000u;

}  // namespace vornprt

#endif
