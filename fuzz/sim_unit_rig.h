// The daemon of the fuzz process against a fresh simulated unit for every input: the
// unit (printer with a card fed in, the reader with that card once it lies at the
// antenna) runs on its own thread and answers at once. The virtual clock lets a sleep
// last a small real fraction of its time, enough for the unit's thread to answer
// within every time limit.
#ifndef VORN_FUZZ_SIM_UNIT_RIG_H
#define VORN_FUZZ_SIM_UNIT_RIG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/daemon.h"
#include "sim/reader.h"
#include "sim/unit.h"

namespace vornfuzz {

class SimUnitRig {
public:
    // The serial number of the rig's card.
    static constexpr uint32_t kCardSerial = 0x1234ABCDu;

    // Answers reader commands in place of the card's reader; it may hand them on to
    // the reader it is given. Runs on the unit's thread.
    using Front = std::function<std::vector<uint8_t>(vornsim::Reader& real, const uint8_t* cmd, size_t len)>;

    explicit SimUnitRig(Front front = nullptr);
    // The unit stops on a thread of its own (it takes up to one of its ticks), while
    // the next input already runs; the reader and the front go with it.
    ~SimUnitRig();

    ICCDAEMON& daemon() { return *daemon_; }
    vornsim::Reader& reader() { return parts_->reader; }
    vornsim::Unit& unit() { return *parts_->unit; }

    struct Parts {
        Parts() : reader(vornsim::Card::blank(kCardSerial)) {}
        vornsim::Reader reader;
        Front front;
        std::unique_ptr<vornsim::Unit> unit;
    };

private:
    std::unique_ptr<Parts> parts_;
    ICCDAEMON* daemon_;
};

}  // namespace vornfuzz

#endif
