// Attachment to the daemon's command block (System V shared memory) and the checks
// that tell "no daemon" from "daemon not answering".
#ifndef VORN_CLIENT_BLOCK_SEGMENT_H
#define VORN_CLIENT_BLOCK_SEGMENT_H

#include <string>

#include "client/result_codes.h"
#include "contract/vornshm.h"

namespace vornclient {

class BlockSegment {
public:
    BlockSegment() = default;
    ~BlockSegment();
    BlockSegment(const BlockSegment&) = delete;
    BlockSegment& operator=(const BlockSegment&) = delete;

    // Attaches to the segment of `key` (never creates it). Attaching again when the
    // key now names another segment (the daemon was restarted after the old one was
    // removed) moves over to the new one. On failure `why` says what went wrong.
    ClientError attach(int key, std::string* why);
    void detach();

    VORNSHM* block() const { return block_; }
    bool attached() const { return block_ != nullptr; }

    // Number of attachments, ours included; -1 when it cannot be read.
    int attach_count() const;

private:
    VORNSHM* block_ = nullptr;
    int shmid_ = -1;
};

// False only when the file names a process that does not exist; a missing or
// unreadable file proves nothing (the daemon may run with another pid file).
bool pid_file_process_alive(const std::string& path);

}  // namespace vornclient

#endif
