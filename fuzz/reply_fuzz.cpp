// Fuzz target: what the unit sends back on the serial line. The input (after its first
// byte) lies on the line before the daemon reads; the real link layer (icprCore over
// sSCI) takes it apart and the daemon's reply handling turns it into block fields.
// Once the input is used up the line is silent, and the virtual clock of the fuzz
// build lets every time limit run out at once.
//
// The first byte picks who reads the line: a command exchange with or without the
// 'still working' polling, the bring-up, the status query, the reader status (reply
// data read as a reader answer), or a raw poll as the printer sequences make it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fed_line.h"
#include "fuzz/fuzz_daemon.h"
#include "link/link_protocol.h"
#include "link/unit_codes.h"
#include "tests/support/daemon_test_access.h"

namespace {

using vornfuzz::fail;

void exchange(ICCDAEMON& d, uint8_t unitcmd) {
    UnitExchange& unit = DaemonTestAccess{d}.exchange();
    if (unit.arbitrate(unitcmd, nullptr, 0) > 0) unit.seterrcode();
}

void run(ICCDAEMON& d, uint8_t op) {
    switch (op % 6) {
    case 0: exchange(d, unitcmd::STATUS); break;
    case 1: exchange(d, unitcmd::INSERT); break;  // takes the first reply, busy or not
    case 2: d.hotstart(); break;
    case 3: d.keepalive(); break;
    case 4: d.cmd_rfid_stat(); break;
    default: DaemonTestAccess{d}.exchange().poll(); break;
    }
}

// After any reply: the data fills resdata from the start and the rest is zero.
void check_reply_area(const VORNSHM* b) {
    if (b->reslen > vornlink::kFrameBufSize - 2 - vornlink::kReplyHeader)
        fail("reslen beyond what a reply frame can carry", b->reslen);
    for (size_t i = b->reslen; i < VORN_RESDATA_SIZE; ++i)
        if (b->resdata[i] != 0) fail("resdata not cleared beyond the reply", static_cast<unsigned>(i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vornfuzz::quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static vornfuzz::FedLine* line = new vornfuzz::FedLine;
    ICCDAEMON& d = vornfuzz::daemon_on(line->device());
    vornfuzz::reset_state(d);
    if (!line->feed(data + 1, size - 1)) return 0;
    run(d, data[0]);
    vornfuzz::check_block(d.block());
    check_reply_area(d.block());
    return 0;
}
