// Construction of the one daemon object: serial link, command block, initial values.
#include "core/daemon.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr long kShmRetryMs = 1000;
}  // namespace

ICCDAEMON::ICCDAEMON(const vorn::Settings& settings)
    : shmobj(nullptr),
      icpr(settings.device.c_str()),
      unit(icpr, settings.log_status_changes),
      svorn(nullptr),
      seqcopy(0),
      alive(false),
      everup(false),
      reportedopenerr(0) {
    icpr.settrace(settings.trace);
    shmobj = new zmSharedMem;
    // Retries until the segment is obtained, printing a line and waiting kShmRetryMs after each
    // failure, so the constructor never returns without a block.
    for (;;) {
        svorn = static_cast<VORNSHM*>(shmobj->create(settings.shmkey, VORNSHM_SIZE));
        if (svorn != nullptr) break;
        std::fputs("cannot get shared memory\n", stderr);
        icprCore::sleep(kShmRetryMs);
    }
    unit.attach(svorn);
    std::fputs("vorndaemon kicked.\n", stderr);
    std::memset(svorn, 0, VORNSHM_SIZE);
    svorn->blockptr = VORN_BLOCKPTR_UNKNOWN;
    // After the zeroing, update() sets seqno and seqcopy to 1, so isupdated() stays false until a
    // client changes seqno.
    update();
    unlock();
}

ICCDAEMON::~ICCDAEMON() {
    if (shmobj != nullptr) {
        shmobj->close();
        delete shmobj;
        shmobj = nullptr;
    }
}
