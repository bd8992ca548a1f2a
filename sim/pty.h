// The pseudo-terminal pair the unit listens on.
#ifndef VORNSIM_PTY_H
#define VORNSIM_PTY_H

#include <string>

namespace vornsim {

struct PtyPair {
    int master = -1;      // the unit's end, non-blocking
    int keep_slave = -1;  // held open so the master never sees a hang-up
    std::string slave_path;
};

// Opens a raw pair (no echo, no line editing, 8 bits, no flow control). False with a
// reason in *error if any step fails; nothing stays open then.
bool open_pty(PtyPair* pty, std::string* error);
void close_pty(PtyPair* pty);

}  // namespace vornsim

#endif
