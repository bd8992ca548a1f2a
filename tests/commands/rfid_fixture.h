// Fixture of the reader tests: the command-layer harness with the simulated reader
// plugged in and a blank card inside the printer, seen by the reader only while the
// printer holds it at the antenna.
#ifndef VORN_RFID_FIXTURE_H
#define VORN_RFID_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/printer_codes.h"
#include "link/reader_codes.h"
#include "link/unit_codes.h"
#include "sim/card.h"
#include "sim/reader.h"
#include "tests/support/daemon_harness.h"

namespace vorntest {

constexpr uint32_t kCardSerial = 0x12345678;
constexpr uint32_t kCardKey = 0xC707BB3Fu;  // its tag key, from tests/unit/ackey_vectors.inc
constexpr uint32_t kOtherSerial = 0xCAFEBABE;

using Bytes = std::vector<uint8_t>;

// The reader answers `answer` (code, detail, further bytes) to the next `count`
// commands `cmd` (negative: every one); with perform it carries them out first.
inline vornsim::ReaderScript answer_script(uint8_t cmd, const Bytes& answer, int count = 1, bool perform = false) {
    vornsim::ReaderScript s;
    s.command = cmd;
    s.code = answer.at(0);
    s.detail = answer.size() > 1 ? answer[1] : 0;
    if (answer.size() > 2) s.extra.assign(answer.begin() + 2, answer.end());
    s.count = count;
    s.perform = perform;
    return s;
}

class RfidHarness : public DaemonHarness {
protected:
    vornsim::UnitOptions unit_options() override {
        vornsim::UnitOptions o;
        o.reader = reader.hook();
        return o;
    }

    void SetUp() override {
        DaemonHarness::SetUp();
        if (HasFatalFailure()) return;
        reader.set_presence(vornsim::Reader::at_printer_antenna(*unit));
        bring_up();
        unsigned char on = unitarg::ON;
        ASSERT_GT(prim().exchange().arbitrate(unitcmd::FEED, &on, 1), 0);
        prim().cardimage().needfeedforantenna = true;  // as the printer's feed command leaves it
        forget();
    }

    // The card at the antenna, requested and selected, its identity stored.
    void acquire() {
        ASSERT_EQ(prim().rfid_adjust(true), 0) << std::hex << int(blk->ret);
        ASSERT_EQ(blk->serialno, kCardSerial);
        forget();
    }

    void forget() {
        unit->clear_frames();
        reader.clear_commands();
    }

    // Reader commands of one kind received since forget().
    int count_of(uint8_t rwcommand) const {
        int n = 0;
        for (const Bytes& c : reader.commands())
            if (!c.empty() && c[0] == rwcommand) ++n;
        return n;
    }

    // The first byte of every reader command since forget().
    Bytes command_bytes() const {
        Bytes out;
        for (const Bytes& c : reader.commands()) out.push_back(c.empty() ? 0 : c[0]);
        return out;
    }

    void fail_always(uint8_t rwcommand, uint8_t code, uint8_t detail) { script(rwcommand, code, detail, -1); }

    void script(uint8_t rwcommand, uint8_t code, uint8_t detail, int count, bool perform = false) {
        reader.script(answer_script(rwcommand, {code, detail}, count, perform));
    }

    static int lines(const std::string& text, const std::string& line) {
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    vornsim::Reader reader{vornsim::Card::blank(kCardSerial)};
};

}  // namespace vorntest

#endif
