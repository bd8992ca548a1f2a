// How often a station of a fleet beats, how long it may stay silent before the others
// clear up after it, and how often it looks for work when no notification came.
#ifndef VORN_STATION_FLEET_TIMES_H
#define VORN_STATION_FLEET_TIMES_H

#include <chrono>

namespace vornstation {

struct FleetTimes {
    std::chrono::milliseconds heartbeat{1000};
    // A station not heard from for this long is gone: its untouched jobs go back to the
    // queue, those with a card in one of its units are held for it.
    std::chrono::milliseconds lease{15000};
    // A notification lost with a dropped connection is made up for by a look this often.
    std::chrono::milliseconds fallback_poll{5000};
};

// The bounds a config may set them within, in milliseconds.
constexpr long kMinHeartbeatMs = 100, kMaxHeartbeatMs = 60000;
constexpr long kMinLeaseMs = 1000, kMaxLeaseMs = 3600000;
constexpr long kMinFallbackPollMs = 100, kMaxFallbackPollMs = 600000;
// A lease shorter than a few heartbeats would call a station gone for one slow beat.
constexpr long kMinBeatsPerLease = 3;

}  // namespace vornstation

#endif
