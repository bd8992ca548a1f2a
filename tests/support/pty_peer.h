// A scripted far end on a pseudo-terminal, for link-layer tests: the test gets the
// slave path for the code under test and talks raw bytes on the master side.
#ifndef VORN_PTY_PEER_H
#define VORN_PTY_PEER_H

#include <cstdint>
#include <string>
#include <vector>

namespace vorntest {

class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& slave_path() const { return path_; }
    void write(const std::vector<uint8_t>& bytes);
    // Reads what has arrived within ms (returns early once `want` bytes are in, if want > 0).
    std::vector<uint8_t> read(int ms, size_t want = 0);

private:
    int master_;
    int keep_slave_;  // keeps the line open while the code under test reopens it
    std::string path_;
};

// A reply frame as the unit sends it: STX, length, code, RPS1..3, data, ETX, check.
std::vector<uint8_t> reply_frame(uint8_t code, uint8_t rps1, uint8_t rps2, uint8_t rps3,
                                 const std::vector<uint8_t>& data = {});

}  // namespace vorntest

#endif
