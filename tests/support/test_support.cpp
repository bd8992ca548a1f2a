/*
 * Builds per-process System V keys, removes the shared memory segment and semaphore set of a key,
 * and makes fresh temporary directories under /tmp for the tests.
 */
#include "tests/support/test_support.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vorntest {

// Worked example: pid 1000 and n 3 give 0x56000000 + 1000*16 + 3, and n 19 gives the same key as n
// 3.
int unique_shm_key(int n) { return 0x56000000 + (getpid() % 0xFFFF) * 16 + (n % 16); }

void remove_segment(int key) {
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    const int lock = semget(key, 0, 0);
    if (lock >= 0) semctl(lock, 0, IPC_RMID);
}

std::string make_temp_dir(const char* tag) {
    std::string tmpl = std::string("/tmp/vorn-") + tag + "-XXXXXX";
    char* p = mkdtemp(&tmpl[0]);
    return p ? std::string(p) : std::string();
}

}  // namespace vorntest
