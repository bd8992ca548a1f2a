#include "link/icprcore.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "link/link_protocol.h"
#include "link/reader_codes.h"
#include "link/unit_codes.h"

using namespace vornlink;

namespace {

constexpr uint32_t kUnitBaud = 38400;

// A tty write of 0 bytes is not expected; the bound only keeps a broken driver from
// spinning the daemon forever.
constexpr int kZeroWriteRetries = 1000;

// Noise before STX restarts the STX window; this many discarded bytes in one attempt
// end it, so a line that only ever carries garbage cannot hold the daemon forever.
constexpr int kMaxNoiseBytes = 1024;

// A flush ends after this many bytes even if more keep coming, so a line that babbles
// faster than it is read cannot keep the bring-up from ever sending its first frame.
constexpr int kMaxFlushBytes = 4096;

// Quiet time that ends the dropping of stale input: several byte times at the line's
// speed, and room for a unit that sends a reply in pieces.
constexpr int kStaleQuietMs = 20;

// Where a select frame carries the card's tag key: unit command, then the reader's
// select command byte and the 4-byte serial number before the 4 key bytes.
constexpr int kFrameCmdAt = 2;
constexpr int kFramePayloadAt = 6;
constexpr int kSelectKeyAt = kFramePayloadAt + 1 + 4;
constexpr int kSelectKeyLen = 4;

bool is_select(const unsigned char* p, int n) {
    return n > kSelectKeyAt + kSelectKeyLen && p[kFrameCmdAt] == unitcmd::RFID && p[kFramePayloadAt] == rwcmd::SELECT;
}

// A trace never shows a tag key: in a select frame its bytes, and the check byte that
// would give away their XOR, are printed as "..".
void trace_frame(const char* dir, const unsigned char* p, int n) {
    const bool select = is_select(p, n);
    std::fprintf(stderr, "%s", dir);
    for (int i = 0; i < n; ++i) {
        const bool secret = select && ((i >= kSelectKeyAt && i < kSelectKeyAt + kSelectKeyLen) || i == n - 1);
        if (secret)
            std::fputs(" ..", stderr);
        else
            std::fprintf(stderr, " %02x", p[i]);
    }
    std::fputc('\n', stderr);
}

}  // namespace

icprCore::icprCore(const char* device)
    : sci(new sSCI), ready(false), rxlen(0), timeorigin(0), transmissions(0), trace(false) {
    std::memset(rxbuf, 0, sizeof rxbuf);
    open(device);
}

bool icprCore::open(const char* device) {
    // A copy first: device may be devicepath's own text, and is not used after this.
    devicepath = std::string(device != nullptr ? device : "");
    const bool opened = sci->open(devicepath.c_str());
    sSciParam param = {kUnitBaud, 1, 0};
    ready = sci->changeParam(param) && opened;
    return ready;
}

bool icprCore::ensureopen() {
    if (ready && sci->usable()) return true;
    return open(devicepath.c_str());
}

icprCore::~icprCore() {
    delete sci;
    sci = nullptr;
}

void (*icprCore::wait_hook)() = nullptr;

#ifdef VORN_FUZZ_FAST_CLOCK
namespace {
// Starts a minute before the 32-bit wrap, so fuzzing crosses it as well.
uint32_t virtual_ms = 0u - 60000u;
}  // namespace

void (*icprCore::fuzz_sleep_hook)(long ms) = nullptr;

void icprCore::sleep(long ms) {
    if (wait_hook != nullptr) wait_hook();
    virtual_ms += static_cast<uint32_t>(ms);
    if (fuzz_sleep_hook != nullptr) fuzz_sleep_hook(ms);
}

uint32_t icprCore::_clk() { return virtual_ms; }
#else
void icprCore::sleep(long ms) {
    if (wait_hook != nullptr) wait_hook();
    usleep(static_cast<useconds_t>(ms * 1000));
}

uint32_t icprCore::_clk() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}
#endif

void icprCore::settimeorigin() { timeorigin = _clk(); }

bool icprCore::istimeout(int ms) const {
    if (ms <= 0) return false;
    return static_cast<uint32_t>(_clk() - timeorigin) >= static_cast<uint32_t>(ms);
}

bool icprCore::writeall_once(unsigned char* buf, int len) {
    for (int i = 0; i < kZeroWriteRetries; ++i) {
        int32_t n = sci->send(buf, static_cast<unsigned int>(len));
        if (n != 0) return n == len;
    }
    return false;
}

void icprCore::sendenq() {
    unsigned char enq = ENQ;
    if (trace) trace_frame("tx", &enq, 1);
    writeall_once(&enq, 1);
}

bool icprCore::readbyte(unsigned char* b) { return sci->recv(b, 1) == 1; }

int icprCore::discardinput(unsigned char* kept, int cap) {
    unsigned char b;
    int n = 0;
    for (; n < cap && readbyte(&b); ++n)
        if (kept != nullptr) kept[n] = b;
    return n;
}

int icprCore::flushrx() {
    discardinput(nullptr, kMaxFlushBytes);
    return 0;
}

// Input that waits when a request is about to go out belongs to no exchange of this
// frame: a reply the unit gave twice, or late to an enquiry already given up. Taken for
// the frame's acknowledgement, each such byte would send the frame again, and the unit
// carries out every copy. On a healthy line nothing waits and nothing is read here.
void icprCore::dropstale() {
    unsigned char stale[kMaxFlushBytes];
    int n = discardinput(stale, kMaxFlushBytes);
    // Once something stale showed up, the rest of that reply may still be on its way:
    // the line must stay quiet for a moment before the frame goes out.
    while (n > 0 && n < kMaxFlushBytes) {
        sleep(kStaleQuietMs);
        const int more = discardinput(stale + n, kMaxFlushBytes - n);
        if (more == 0) break;
        n += more;
    }
    if (trace && n > 0) trace_frame("stale", stale, n);
}

int icprCore::waitack(int ms) {
    settimeorigin();
    sleep(kAckPollMs);
    unsigned char b;
    while (!readbyte(&b)) {
        if (istimeout(ms)) return 0;
        sleep(kAckPollMs);
    }
    if (trace) trace_frame("rx", &b, 1);
    return b == ACK ? 1 : -1;
}

bool icprCore::send(unsigned char cmd, unsigned char* data, int n) {
    if (n < 0 || n > kMaxPayload) return false;
    unsigned char frame[kFrameBufSize];
    const int len = build_request(cmd, data, n, frame);
    dropstale();
    transmissions = 0;
    for (int t = 0; t < kSendTransmissions; ++t) {
        ++transmissions;
        if (trace) trace_frame("tx", frame, len);
        writeall_once(frame, len);
        if (waitack(kAckWindowMs) == 1) return true;
    }
    return false;
}

// Polls for one byte, restarting the window first; false once it has run out.
bool icprCore::readbyte_within(unsigned char* b, int windowms, int pollms) {
    settimeorigin();
    while (!readbyte(b)) {
        if (istimeout(windowms)) return false;
        sleep(pollms);
    }
    return true;
}

bool icprCore::readresponse(int ms) {
    sendenq();
    settimeorigin();
    unsigned char b;
    int noise = 0;
    for (;;) {
        if (readbyte(&b)) {
            if (b == STX) break;
            if (++noise > kMaxNoiseBytes) return false;
            settimeorigin();
            continue;
        }
        if (istimeout(ms)) return false;
        sleep(kReplyPollMs);
    }
    // The length byte gets the same window as every byte after it.
    unsigned char len;
    if (!readbyte_within(&len, kByteWindowMs, kReplyPollMs)) return false;
    rxlen = len;
    unsigned char check = len;
    for (int i = 0; i < rxlen; ++i) {
        if (!readbyte_within(&rxbuf[i], kByteWindowMs, kReplyPollMs)) return false;
        if (i < rxlen - 1) check ^= rxbuf[i];
    }
    if (trace) {
        unsigned char whole[2 + 256] = {STX, len};
        std::memcpy(whole + 2, rxbuf, static_cast<size_t>(rxlen));
        trace_frame("rx", whole, rxlen + 2);
    }
    // A frame too short for reply code and three status bytes (plus ETX and check)
    // carries no usable status: treat it as a failed attempt.
    if (rxlen < kReplyHeader + 2) return false;
    return rxbuf[rxlen - 1] == check;
}

int icprCore::getresponse(unsigned char* buf) {
    for (int a = 0; a < kReplyAttempts; ++a) {
        if (readresponse(kStxWindowMs)) {
            const int n = rxlen - 2;
            std::memcpy(buf, rxbuf, static_cast<size_t>(n));
            return n;
        }
        sleep(kReplyRetrySleepMs);
    }
    return -1;
}
