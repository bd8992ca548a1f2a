// One daemon per command block. The lock is a System V semaphore of the block's key,
// in the same namespace as the block itself (a pid file or a lock file in /tmp is not
// shared with a daemon in a private /tmp). It is taken with undo, so the kernel gives
// it back when the daemon ends, however it ends: a killed daemon never blocks the next.
#ifndef VORN_INSTANCE_LOCK_H
#define VORN_INSTANCE_LOCK_H

#include <sys/types.h>

namespace vorn {

struct InstanceLock {
    enum Outcome { Taken, Held, Failed };
    Outcome outcome = Failed;
    pid_t holder = 0;  // Held: the live daemon's process id
    int error = 0;     // Failed: the errno value
};

// Takes the lock of that key for the rest of this process's life.
InstanceLock take_instance_lock(int key);

}  // namespace vorn

#endif
