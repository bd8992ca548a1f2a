/*
 * Connects the client to an existing System V shared-memory command block by key and tells a
 * missing daemon from one that has stopped answering. attach looks the key up without creating
 * anything and checks the segment's size before mapping it. It remembers the segment id, so
 * attaching again is a no-op until the key names a new segment. attach_count reads the segment's
 * attachment count, and pid_file_process_alive probes the pid found in a file.
 */
#include "client/block_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace vornclient {

BlockSegment::~BlockSegment() { detach(); }

void BlockSegment::detach() {
    if (block_) shmdt(block_);
    block_ = nullptr;
    shmid_ = -1;
}

ClientError BlockSegment::attach(int key, std::string* why) {
    // A size and flags of 0 only look up a segment that already exists, so ENOENT means there is
    // no block at all.
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) {
        if (errno == ENOENT) return ClientError::NoBlock;
        *why = std::string("shmget: ") + std::strerror(errno);
        return ClientError::System;
    }
    // The same id that is still mapped needs no work; a different id means the old segment was
    // replaced, so it is detached first.
    if (id == shmid_ && block_) return ClientError::None;
    detach();
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        *why = std::string("shmctl: ") + std::strerror(errno);
        return ClientError::System;
    }
    // The size is checked before shmat, so a segment too small for VORNSHM is never mapped and
    // read as one.
    if (ds.shm_segsz < sizeof(VORNSHM)) {
        *why = "segment of key " + std::to_string(key) + " is too small for a command block";
        return ClientError::System;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        *why = std::string("shmat: ") + std::strerror(errno);
        return ClientError::System;
    }
    block_ = static_cast<VORNSHM*>(p);
    shmid_ = id;
    return ClientError::None;
}

int BlockSegment::attach_count() const {
    struct shmid_ds ds;
    if (shmid_ < 0 || shmctl(shmid_, IPC_STAT, &ds) != 0) return -1;
    return static_cast<int>(ds.shm_nattch);
}

bool pid_file_process_alive(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return true;
    int pid = 0;
    int n = std::fscanf(f, "%d", &pid);
    std::fclose(f);
    if (n != 1 || pid <= 0) return true;
    // Signal 0 sends nothing and only probes the pid. Only ESRCH proves the process is gone; EPERM
    // means it exists under another user.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace vornclient
