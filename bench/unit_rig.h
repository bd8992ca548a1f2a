// The simulated unit as the benchmarks use it: behind a line paced at 38400 baud
// (bench/paced_line.h), an issued card at the reader's antenna, and a log of the size
// of every reader answer so that the floor model knows how long each reply frame was.
#ifndef VORN_BENCH_UNIT_RIG_H
#define VORN_BENCH_UNIT_RIG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/floor_model.h"
#include "bench/paced_line.h"
#include "sim/deck.h"
#include "sim/reader.h"
#include "sim/unit.h"

namespace vornbench {

class UnitRig {
public:
    UnitRig();
    ~UnitRig();
    UnitRig(const UnitRig&) = delete;
    UnitRig& operator=(const UnitRig&) = delete;

    bool start(std::string* error);
    std::string device() const { return line_.device(); }  // the host's end of the line
    vornsim::Unit& unit() { return *unit_; }
    // A new card of `kind` at the antenna in place of the one there: the next job's card.
    void put_card(vornsim::CardKind kind, uint32_t serial);

    // Forgets the frames, enquiries and reader answers seen so far.
    void clear_log();

    // The exchanges since clear_log(). `problem` is set when the run holds anything the
    // floor model does not describe: a frame not acknowledged at once, or enquiries
    // that do not match the replies the frames call for.
    std::vector<Exchange> exchanges(bool* problem) const;

private:
    vornsim::Reader reader_;
    std::unique_ptr<vornsim::Unit> unit_;
    PacedLine line_;
    mutable std::mutex mu_;
    std::vector<size_t> answer_sizes_;
};

// A System V key of this process's own (n tells the keys of one process apart).
int own_shm_key(int n);
void remove_segment(int key);

}  // namespace vornbench

#endif
