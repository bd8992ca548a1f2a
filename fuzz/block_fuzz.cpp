// Fuzz target: the command block as a client may fill it, any command with any
// parameters, run through exec() against the simulated unit (printer, a card in the
// hopper and one at the slot, the reader with a blank card). A hostile client may also
// write into the block while the command runs: those writes land at the daemon's
// sleeps.
//
// Input: 132 bytes laid over the block's header (all fields up to reslen, as a client
// can write them; seqno is then moved on as a client submits), one byte with the
// number of writes during the run (at most 16), four bytes per write (after how many
// sleeps, offset low and high byte within the header and reply area, value), then
// carddata and the image.
//
// Besides the common checks: the daemon never changes what only the client writes
// (cmd, param, the window, rfidparam, the image).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_daemon.h"
#include "fuzz/sim_unit_rig.h"

namespace {

using vornfuzz::fail;

constexpr size_t kHeader = offsetof(VORNSHM, reslen);
constexpr size_t kRaceArea = offsetof(VORNSHM, carddata);
constexpr size_t kCardAndImage = offsetof(VORNSHM, reserved3) - offsetof(VORNSHM, carddata);
constexpr size_t kMaxWrites = 16;
constexpr size_t kWriteBytes = 4;
constexpr size_t kSeqno = offsetof(VORNSHM, seqno);

struct RacingWrite {
    unsigned after_sleeps;
    size_t offset;
    uint8_t value;
};

// What only the client writes, as the client last wrote it.
struct ClientFields {
    uint8_t cmd;
    uint32_t param;
    uint16_t imgx, imgy, imgw, imgh;
    uint8_t rfidparam[8];

    static ClientFields of(const VORNSHM* b) {
        ClientFields f;
        f.cmd = b->cmd;
        f.param = b->param;
        f.imgx = b->imgx;
        f.imgy = b->imgy;
        f.imgw = b->imgw;
        f.imgh = b->imgh;
        std::memcpy(f.rfidparam, b->rfidparam, sizeof f.rfidparam);
        return f;
    }
    bool operator==(const ClientFields& o) const {
        return cmd == o.cmd && param == o.param && imgx == o.imgx && imgy == o.imgy && imgw == o.imgw &&
               imgh == o.imgh && std::memcmp(rfidparam, o.rfidparam, sizeof rfidparam) == 0;
    }
};

// The run in progress, for the sleep listener. `view` is the header as the client
// last wrote it, racing writes included.
struct Race {
    ICCDAEMON* d = nullptr;
    std::vector<RacingWrite> writes;
    size_t next = 0;
    unsigned sleeps = 0;
    VORNSHM view;
} race;

void on_sleep(long) {
    ++race.sleeps;
    while (race.next < race.writes.size() && race.writes[race.next].after_sleeps <= race.sleeps) {
        const RacingWrite& w = race.writes[race.next++];
        vornfuzz::client_write(*race.d, w.offset, &w.value, 1);
        reinterpret_cast<uint8_t*>(&race.view)[w.offset] = w.value;
    }
}

// Parses the racing writes; returns the bytes used.
size_t parse_writes(const uint8_t* p, size_t n) {
    race.writes.clear();
    race.next = 0;
    race.sleeps = 0;
    if (n == 0) return 0;
    const size_t count = p[0] % (kMaxWrites + 1);
    size_t at = 1;
    unsigned when = 0;
    for (size_t i = 0; i < count && at + kWriteBytes <= n; ++i, at += kWriteBytes) {
        when += p[at];
        const size_t off = (p[at + 1] | (p[at + 2] << 8)) % kRaceArea;
        // seqno stays the client's submission, or the completion check means nothing.
        if (off == kSeqno || off == kSeqno + 1) continue;
        race.writes.push_back({when, off, p[at + 3]});
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vornfuzz::quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    vornfuzz::SimUnitRig rig;
    rig.unit().offer_card();
    ICCDAEMON& d = rig.daemon();
    VORNSHM* b = d.block();

    const uint16_t seqno = b->seqno;
    vornfuzz::client_write(d, 0, data, kHeader);
    b->seqno = seqno;
    b->progress = 0;  // a daemon field; only the daemon's own value is checked
    size_t at = kHeader + parse_writes(data + kHeader, size - kHeader);
    size_t card = size > at ? size - at : 0;
    if (card > kCardAndImage) card = kCardAndImage;
    vornfuzz::client_write(d, offsetof(VORNSHM, carddata), data + at, card);

    race.d = &d;
    vornfuzz::client_read(d, 0, reinterpret_cast<uint8_t*>(&race.view), kRaceArea);
    vornfuzz::set_sleep_listener(on_sleep);
    const std::vector<uint8_t> image(b->image, b->image + VORN_IMAGE_SIZE);
    vornfuzz::submit_and_run(d);
    vornfuzz::set_sleep_listener(nullptr);

    if (!(ClientFields::of(b) == ClientFields::of(&race.view))) fail("the daemon changed a client field", b->cmd);
    if (std::memcmp(image.data(), b->image, VORN_IMAGE_SIZE) != 0) fail("the daemon changed the image", 0);
    return 0;
}
