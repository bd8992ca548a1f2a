// Fuzz target: the reader's answers, as the unit hands them back in the data of its
// reply to unit command 0xD1, through ICCDAEMON::rfid and everything built on it
// (reader commands, pointer, acquisition, block primitives, card operations).
//
// Input: [action] [argument] then answer records, one per reader command in the order
// the daemon sends them: a length byte and that many answer bytes (response code
// first; length 0: the reader says nothing), or 0xFF: the simulated reader with its
// blank card answers this one. When the records run out the simulated reader answers
// the rest, so every run ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_daemon.h"
#include "fuzz/sim_unit_rig.h"
#include "tests/support/daemon_test_access.h"

namespace {

constexpr uint8_t kRealAnswer = 0xFF;
constexpr int kPrimitives = 5;

// Reader answers taken from (a copy of) the input, in order. Runs on the unit's
// thread, and may outlive the input while the unit stops.
class ScriptedAnswers {
public:
    ScriptedAnswers(const uint8_t* p, size_t n) : in_(p, p + n) {}

    std::vector<uint8_t> answer(vornsim::Reader& real, const uint8_t* cmd, size_t len) {
        std::lock_guard<std::mutex> lk(mu_);
        if (at_ >= in_.size()) return real.answer(cmd, len);
        const uint8_t rlen = in_[at_++];
        if (rlen == kRealAnswer) return real.answer(cmd, len);
        const size_t take = std::min<size_t>(rlen, in_.size() - at_);
        std::vector<uint8_t> out(in_.begin() + static_cast<long>(at_), in_.begin() + static_cast<long>(at_ + take));
        at_ += take;
        return out;
    }

private:
    std::mutex mu_;
    const std::vector<uint8_t> in_;
    size_t at_ = 0;
};

// The printer's own codes and sequences send no reader command worth the time.
constexpr int kFirstReaderCode = CMD_RFID_REQ;
constexpr int kPrinterSequences[] = {ATOM_WAITINSERTANDHOLD, ATOM_EJECTANDCLOSE, ATOM_MAINTENANCE};

// Codes of the command table that reach the reader.
std::vector<uint8_t> reader_codes() {
    std::vector<uint8_t> codes;
    for (const ICCDAEMON::functbl_row* row = ICCDAEMON::functbl; row->code != 0; ++row) {
        bool printer = row->code < kFirstReaderCode;
        for (int c : kPrinterSequences) printer = printer || row->code == c;
        if (!printer) codes.push_back(static_cast<uint8_t>(row->code));
    }
    return codes;
}

// A primitive of the reader code, called as the card operations call it.
void run_primitive(ICCDAEMON& d, int which, uint8_t arg) {
    static const unsigned char kBlock[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DaemonTestAccess prim{d};
    switch (which) {
    case 0: prim.rfid_setpt(arg); break;
    case 1: prim.rfid_read(arg); break;
    case 2: prim.rfid_write_oneline(arg, kBlock); break;
    case 3: prim.rfid_count(arg); break;
    default: prim.rfid_adjust((arg & 1) != 0); break;
    }
    vornfuzz::check_block(d.block());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vornfuzz::quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto answers = std::make_shared<ScriptedAnswers>(data + 2, size - 2);
    vornfuzz::SimUnitRig rig(
        [answers](vornsim::Reader& real, const uint8_t* cmd, size_t len) { return answers->answer(real, cmd, len); });
    ICCDAEMON& d = rig.daemon();
    static const std::vector<uint8_t> codes = reader_codes();
    const int rows = static_cast<int>(codes.size());
    const int action = data[0] % (rows + kPrimitives);
    if (action < rows) {
        d.block()->cmd = codes[static_cast<size_t>(action)];
        d.block()->param = data[1];
        vornfuzz::submit_and_run(d);
    } else {
        run_primitive(d, action - rows, data[1]);
    }
    return 0;
}
