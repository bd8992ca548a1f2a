// Construction of the one daemon object: serial link, command block, initial values.
#include "core/daemon.h"

#include <cstdio>
#include <cstring>

unsigned char ICCDAEMON::bf[256];
unsigned char ICCDAEMON::rv[256];
unsigned char ICCDAEMON::cardbuf[2048];
uint16_t ICCDAEMON::verifyflag[16];
bool ICCDAEMON::needfeedforantenna;

namespace {
constexpr long kShmRetryMs = 1000;
}  // namespace

ICCDAEMON::ICCDAEMON(const vorn::Settings& settings)
    : shmobj(nullptr),
      icpr(settings.device.c_str()),
      svorn(nullptr),
      seqcopy(0),
      alive(false),
      everup(false),
      reportedopenerr(0),
      logchangesonly(settings.log_status_changes),
      idlequery(false),
      queriedonce(false),
      laststatus(-1) {
    icpr.settrace(settings.trace);
    shmobj = new zmSharedMem;
    for (;;) {
        svorn = static_cast<VORNSHM*>(shmobj->create(settings.shmkey, VORNSHM_SIZE));
        if (svorn != nullptr) break;
        std::fputs("cannot get shared memory\n", stderr);
        icprCore::sleep(kShmRetryMs);
    }
    std::fputs("vorndaemon kicked.\n", stderr);
    std::memset(svorn, 0, VORNSHM_SIZE);
    svorn->blockptr = VORN_BLOCKPTR_UNKNOWN;
    needfeedforantenna = true;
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
