/*
 * Wraps one System V segment: create and open both go through attach, which calls shmget then
 * shmat and records the address, and close detaches it, removing the segment only when create made
 * it, so an object that merely opened it never deletes it.
 */
#include "core/zmSharedMem.h"

#include <sys/ipc.h>
#include <sys/shm.h>

namespace {
constexpr int kCreateFlags = IPC_CREAT | 0666;  // world-writable: any local client may submit
constexpr int kOpenFlags = 0444;
}  // namespace

zmSharedMem::zmSharedMem() : shmid(-1), addr(nullptr), size(0), owner(false) {}

zmSharedMem::~zmSharedMem() { close(); }

void* zmSharedMem::attach(int key, unsigned int sz, int flags, bool creating) {
    shmid = shmget(static_cast<key_t>(key), sz, flags);
    if (shmid < 0) return nullptr;
    void* p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        addr = nullptr;
        return nullptr;
    }
    addr = p;
    size = sz;
    owner = creating;
    return addr;
}

void* zmSharedMem::create(int key, unsigned int sz) { return attach(key, sz, kCreateFlags, true); }

void* zmSharedMem::open(int key, unsigned int sz) { return attach(key, sz, kOpenFlags, false); }

// Stops at the first failing call and returns false with the rest of the state kept, so close can
// be tried again.
bool zmSharedMem::close() {
    if (addr != nullptr) {
        if (shmdt(addr) != 0) return false;
        addr = nullptr;
    }
    if (owner) {
        if (shmctl(shmid, IPC_RMID, nullptr) != 0) return false;
        owner = false;
        shmid = -1;
    }
    return true;
}
