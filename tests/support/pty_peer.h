// A scripted far end on a pseudo-terminal, for link-layer tests: the test gets the
// slave path for the code under test and talks raw bytes on the master side. The pair
// is the simulated unit's own (sim/pty.h); reply frames come from sim/reply.h.
#ifndef VORN_PTY_PEER_H
#define VORN_PTY_PEER_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/pty.h"

namespace vorntest {

class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& slave_path() const { return pty_.slave_path; }
    void write(const std::vector<uint8_t>& bytes);
    // Reads what has arrived within ms (returns early once `want` bytes are in, if want > 0).
    std::vector<uint8_t> read(int ms, size_t want = 0);

private:
    vornsim::PtyPair pty_;  // its slave end stays open while the code under test reopens it
};

}  // namespace vorntest

#endif
