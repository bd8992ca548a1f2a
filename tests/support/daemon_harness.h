// Command-layer fixture: an ICCDAEMON in the test process, on its own segment key,
// against a simulated unit on a pseudo-terminal. run() submits a request the way a
// client and the service loop do between them: fields, cmd, seqno + 1, then the
// daemon's service step.
#ifndef VORN_DAEMON_HARNESS_H
#define VORN_DAEMON_HARNESS_H

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/daemon.h"
#include "core/service_step.h"
#include "link/unit_codes.h"
#include "sim/unit.h"
#include "tests/support/daemon_test_access.h"
#include "tests/support/test_support.h"

namespace vorntest {

class DaemonHarness : public ::testing::Test {
protected:
    // Override to start the unit with other options.
    virtual vornsim::UnitOptions unit_options() { return vornsim::UnitOptions(); }

    void SetUp() override {
        unit = std::make_unique<vornsim::Unit>(unit_options());
        ASSERT_TRUE(unit->start()) << unit->error();
        key = unique_shm_key(7);
        remove_segment(key);
        vorn::Settings s;
        s.device = unit->device();
        s.shmkey = key;
        daemon = std::make_unique<ICCDAEMON>(s);
        step = std::make_unique<vorn::ServiceStep>(*daemon);
        blk = daemon->block();
    }

    void TearDown() override {
        step.reset();
        daemon.reset();
        if (unit) unit->stop();
        remove_segment(key);
    }

    // Brings the unit up as the service loop does, and forgets the frames it took.
    void bring_up() {
        ASSERT_TRUE(daemon->hotstart());
        daemon->setaliveflag(true);
        unit->clear_frames();
    }

    // One request, run to completion in this thread. Returns exec()'s value.
    int run(uint8_t cmd) {
        blk->cmd = cmd;
        blk->seqno = static_cast<uint16_t>(blk->seqno + 1);
        return step->serve();
    }

    // The same on another thread, so the test can set the cancel bit meanwhile.
    std::future<int> run_async(uint8_t cmd) {
        blk->cmd = cmd;
        blk->seqno = static_cast<uint16_t>(blk->seqno + 1);
        return std::async(std::launch::async, [this] { return step->serve(); });
    }

    void cancel() { __atomic_fetch_or(&blk->ctrl, static_cast<uint8_t>(VORN_CTRL_CANCEL), __ATOMIC_SEQ_CST); }

    // The frames the unit took, command code then payload, without the reader status
    // query that precedes every request.
    std::vector<std::vector<uint8_t>> printer_wire() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : unit->frames()) {
            if (f.cmd == unitcmd::RFID) continue;
            std::vector<uint8_t> b{f.cmd};
            b.insert(b.end(), f.payload.begin(), f.payload.end());
            out.push_back(b);
        }
        return out;
    }

    // Request frames of one unit command code, in order.
    std::vector<vornsim::RequestFrame> frames_of(uint8_t unitcmd) const {
        std::vector<vornsim::RequestFrame> out;
        for (const auto& f : unit->frames())
            if (f.cmd == unitcmd) out.push_back(f);
        return out;
    }

    // For each request frame the selector takes, in order: the milliseconds since the
    // last enquiry before it, i.e. the pause the daemon made after the reply it had just
    // read. The daemon reads a reply only after the unit recorded its enquiry, so the
    // recorded pause is never shorter than the daemon's (bar the clock's truncation).
    // A frame with no enquiry before it gets -1.
    std::vector<long> pauses_before(const std::function<bool(const vornsim::RequestFrame&)>& takes) const {
        const std::vector<uint32_t> enqs = unit->enq_times();
        std::vector<long> out;
        for (const auto& f : unit->frames()) {
            if (!takes(f)) continue;
            const bool any = f.enqs_before > 0 && f.enqs_before <= enqs.size();
            out.push_back(any ? static_cast<long>(f.t_ms - enqs[f.enqs_before - 1]) : -1);
        }
        return out;
    }

    // For each acknowledged frame, the milliseconds until the next enquiry: the delay the
    // daemon leaves the unit before it asks for the reply.
    std::vector<long> enq_delays() const {
        const std::vector<uint32_t> enqs = unit->enq_times();
        std::vector<long> out;
        for (const auto& f : unit->frames())
            if (f.acked && f.enqs_before < enqs.size()) out.push_back(static_cast<long>(enqs[f.enqs_before] - f.t_ms));
        return out;
    }

    // The daemon's primitives, past its command face.
    DaemonTestAccess prim() { return DaemonTestAccess{*daemon}; }

    std::unique_ptr<vornsim::Unit> unit;
    std::unique_ptr<ICCDAEMON> daemon;
    std::unique_ptr<vorn::ServiceStep> step;
    VORNSHM* blk = nullptr;
    int key = 0;
};

}  // namespace vorntest

#endif
