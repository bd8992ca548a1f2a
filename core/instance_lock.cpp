#include "core/instance_lock.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

namespace vorn {

namespace {
// As open as the block it guards: any local user may start a daemon on it.
constexpr int kLockMode = 0666;
}  // namespace

InstanceLock take_instance_lock(int key) {
    InstanceLock lock;
    // A new semaphore starts at 0, free. "Wait for 0, then add 1" is one atomic step,
    // so two daemons starting at once cannot both take it.
    const int id = semget(static_cast<key_t>(key), 1, IPC_CREAT | kLockMode);
    if (id < 0) {
        lock.error = errno;
        return lock;
    }
    struct sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO | IPC_NOWAIT}};
    if (semop(id, ops, 2) == 0) {
        lock.outcome = InstanceLock::Taken;
        return lock;
    }
    if (errno != EAGAIN) {
        lock.error = errno;
        return lock;
    }
    lock.outcome = InstanceLock::Held;
    lock.holder = static_cast<pid_t>(semctl(id, 0, GETPID));
    return lock;
}

}  // namespace vorn
