/*
 * Shared harness for the fuzz targets: one daemon and its service step per process, built by the
 * first daemon_on and then reused, with helpers that write and read the command block as a client
 * would, submit one request and check what the daemon left. Under AddressSanitizer the block's
 * reserved stretches stay poisoned, so any daemon access to them is reported, and the client
 * helpers lift the poison only around their own copies. Daemon sleeps go through on_sleep, which
 * can wait in real time and calls an optional listener.
 */
#include "fuzz/fuzz_daemon.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/service_step.h"
#include "tests/support/daemon_test_access.h"
#include "tests/support/test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__;
// either one sets the flag.
#define VORN_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_FUZZ_ASAN 1
#endif
#ifdef VORN_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vornfuzz {

namespace {

constexpr uint16_t kBlockptrUnknown = 0xFFFF;
constexpr uint16_t kProgressDone = 256;

// Every code the daemon may leave in ret (the daemon's result table; 0x93 is never set).
const uint8_t kResultCodes[] = {
    RET_OK,        RET_BUSY,    RET_STATUS_4,   RET_STATUS_5,     RET_BLANK,     RET_INTERIM,
    RET_READING,   RET_STOPPED, RET_NOANSWER,   RET_CLASS_3,      RET_CLASS_5,   RET_CLASS_60,
    RET_CLASS_A,   RET_CLASS_B, RET_DETAIL_2,   RET_NOREADERDATA, RET_RW_1A,     RET_RW_3A,
    RET_RW_2A,     RET_RW_4A,   RET_RW_5A,      RET_RW_CB,        RET_OTHERCARD, RET_VERIFY,
    RET_BADHEADER, RET_VOID,    RET_UNFINISHED, RET_COUNTERS,     RET_CANCELLED, RET_UNKNOWN,
};

ICCDAEMON* the_daemon = nullptr;
vorn::ServiceStep* the_step = nullptr;
std::string the_device;
size_t mapping_size = 0;  // the segment as mapped: whole pages
// Zero makes daemon sleeps return at once; otherwise each requested millisecond waits this many
// microseconds, so 100 ms at 10 is 1000 us.
unsigned real_us_per_ms = 0;
void (*sleep_listener)(long) = nullptr;

// Stretches of the block the daemon never touches, as [begin, end) offsets, aligned
// where the sanitizer's 8-byte granules allow: the tail of the second reserved
// stretch from 77, and everything from the third one to the end of the mapping.
struct Stretch {
    size_t begin, end;
};
constexpr size_t kReserved2 = offsetof(VORNSHM, reserved2);
// reslen sits at 132, and 132 & ~7 is 128, so the stretch ends at 128: bytes 128 to 131 share a
// granule with reslen and resdata and stay open.
constexpr size_t kReserved2End = offsetof(VORNSHM, reslen) & ~size_t(7);
constexpr size_t kReserved3 = offsetof(VORNSHM, reserved3);

// Does nothing without AddressSanitizer; the poison must be off around the harness's own
// whole-block copies, which would otherwise trip it.
void poison_reserved(VORNSHM* b, bool on) {
#ifdef VORN_FUZZ_ASAN
    char* base = reinterpret_cast<char*>(b);
    const Stretch stretches[] = {{kReserved2, kReserved2End}, {kReserved3, mapping_size}};
    for (const Stretch& s : stretches) {
        if (on)
            ASAN_POISON_MEMORY_REGION(base + s.begin, s.end - s.begin);
        else
            ASAN_UNPOISON_MEMORY_REGION(base + s.begin, s.end - s.begin);
    }
#else
    (void)b;
    (void)on;
#endif
}

// Runs at every daemon sleep through the link's hook: the optional real wait first, then the
// listener with the requested milliseconds.
void on_sleep(long ms) {
    if (real_us_per_ms != 0) usleep(static_cast<useconds_t>(ms) * real_us_per_ms);
    if (sleep_listener != nullptr) sleep_listener(ms);
}

}  // namespace

void fail(const char* what, unsigned value) {
    std::fprintf(stderr, "\n*** fuzz check failed: %s (0x%x)\n", what, value);
    std::abort();
}

// Later calls with another device reopen the link of the same daemon; the same device returns it
// unchanged.
ICCDAEMON& daemon_on(const std::string& device) {
    if (the_daemon == nullptr) {
        // Short sleeps should last what they ask for, not the default 50 us slack.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        vorn::Settings s;
        s.device = device;
        s.shmkey = vorntest::unique_shm_key(15);
        vorntest::remove_segment(s.shmkey);
        the_daemon = new ICCDAEMON(s);  // never destroyed, as in the daemon
        the_step = new vorn::ServiceStep(*the_daemon);
        // Marked for removal at once: it goes when this process does, however it ends.
        vorntest::remove_segment(s.shmkey);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // With 4096-byte pages, 30356 rounds up to 32768, so the poisoned tail runs from 30155 to
        // 32768.
        mapping_size = (VORNSHM_SIZE + page - 1) / page * page;
        the_device = device;
        icprCore::fuzz_sleep_hook = on_sleep;
        poison_reserved(the_daemon->block(), true);
    } else if (device != the_device) {
        the_daemon->link().open(device.c_str());
        the_device = device;
    }
    return *the_daemon;
}

// Clears the whole block with the poison lifted, then restores the unknown block pointer and
// forgets the last reply and the card image, so no run inherits another's state.
void reset_state(ICCDAEMON& d) {
    VORNSHM* b = d.block();
    poison_reserved(b, false);
    std::memset(b, 0, VORNSHM_SIZE);
    poison_reserved(b, true);
    b->blockptr = kBlockptrUnknown;
    d.update();
    d.unlock();
    DaemonTestAccess inner{d};
    inner.exchange().clearreply();
    inner.cardimage() = CardImage();
}

// Offsets past the block are ignored and lengths are cut at its end: offset 30350 with 20 bytes
// writes 6.
void client_write(ICCDAEMON& d, size_t offset, const uint8_t* p, size_t n) {
    if (offset >= VORNSHM_SIZE) return;
    if (n > VORNSHM_SIZE - offset) n = VORNSHM_SIZE - offset;
    VORNSHM* b = d.block();
    poison_reserved(b, false);
    std::memcpy(reinterpret_cast<uint8_t*>(b) + offset, p, n);
    poison_reserved(b, true);
}

void client_read(ICCDAEMON& d, size_t offset, uint8_t* out, size_t n) {
    if (offset >= VORNSHM_SIZE) return;
    if (n > VORNSHM_SIZE - offset) n = VORNSHM_SIZE - offset;
    VORNSHM* b = d.block();
    poison_reserved(b, false);
    std::memcpy(out, reinterpret_cast<const uint8_t*>(b) + offset, n);
    poison_reserved(b, true);
}

// Moves seqno on as a client submits and serves one step, then checks the outcome: a negative
// result must leave RET_UNKNOWN and seqno as submitted, a held request must not move seqno, and
// any other must advance it by exactly one, clear the busy bit and pass check_block. seqno 0xFFFF
// submits 0 and expects 1.
int submit_and_run(ICCDAEMON& d) {
    VORNSHM* b = d.block();
    const uint16_t submitted = static_cast<uint16_t>(b->seqno + 1);
    b->seqno = submitted;
    // Read before serving, since the run may change ctrl.
    const bool held = (b->ctrl & VORN_CTRL_HOLD) != 0;
    const int r = the_step->serve();
    const uint16_t now = b->seqno;
    if (r < 0) {
        if (b->ret != RET_UNKNOWN) fail("an unknown command left ret", b->ret);
        if (now != submitted) fail("an unknown command moved seqno", now);
    } else if (held) {
        if (now != submitted) fail("a held request moved seqno", now);
    } else {
        if (now != static_cast<uint16_t>(submitted + 1)) fail("a finished request left seqno", now);
        if (b->ctrl & VORN_CTRL_BUSY) fail("the busy bit stayed set", b->ctrl);
        check_block(b);
    }
    return r;
}

// Fails unless ret is a known code, reslen fits in resdata's 254 bytes and progress is at most
// 256.
void check_block(const VORNSHM* b) {
    bool known = false;
    for (uint8_t c : kResultCodes) known = known || c == b->ret;
    if (!known) fail("ret holds a code the daemon never sets", b->ret);
    if (b->reslen > VORN_RESDATA_SIZE) fail("reslen beyond resdata", b->reslen);
    if (b->progress > kProgressDone) fail("progress beyond 256", b->progress);
}

void set_real_time(unsigned us_per_ms) { real_us_per_ms = us_per_ms; }

void set_sleep_listener(void (*listener)(long ms)) { sleep_listener = listener; }

// Redirects the stdio stderr to /dev/null unless VORN_FUZZ_VERBOSE is set; if the open fails,
// stderr stays as it was.
void quiet_console() {
    if (std::getenv("VORN_FUZZ_VERBOSE") != nullptr) return;
    // Only the stdio stream: the sanitizers and libFuzzer write to the descriptor.
    FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) stderr = null;
}

}  // namespace vornfuzz
