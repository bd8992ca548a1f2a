// A stand-in for vorndaemon's side of the command block, for the client library's
// tests. It runs in a forked child (so that the tests can fork client processes of
// their own without threads around), creates its own segment with the test's key,
// and serves requests the way the daemon does:
//   - a request is pending while `seqno` differs from its own copy;
//   - a code it does not know gets `ret` 0xFF and stays pending (no busy bit, seqno
//     left alone), looked at again and again;
//   - with the client's hold bit set nothing starts;
//   - a known code runs under the busy bit, then `seqno` = `seqno` + 1 and busy clear.
// What a command does is a function given by the test; the default echoes the
// parameters back (see echo()). Each run is counted at kRunCountOffset, a stretch
// of the block the daemon leaves unused, and its code logged after the count.
#ifndef VORN_TESTS_CLIENT_FAKE_DAEMON_H
#define VORN_TESTS_CLIENT_FAKE_DAEMON_H

#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/vornshm.h"

namespace fake {

constexpr size_t kRunCountOffset = offsetof(VORNSHM, reserved3);
constexpr size_t kRunLogOffset = kRunCountOffset + 4;
constexpr size_t kRunLogSize = 190;
constexpr useconds_t kPollUs = 333;

inline uint8_t ctrl_of(VORNSHM* b) { return __atomic_load_n(&reinterpret_cast<uint8_t*>(b)[3], __ATOMIC_SEQ_CST); }
inline void ctrl_or(VORNSHM* b, uint8_t m) {
    __atomic_fetch_or(&reinterpret_cast<uint8_t*>(b)[3], m, __ATOMIC_SEQ_CST);
}
inline void ctrl_and(VORNSHM* b, uint8_t m) {
    __atomic_fetch_and(&reinterpret_cast<uint8_t*>(b)[3], m, __ATOMIC_SEQ_CST);
}
inline volatile uint16_t& seqno_of(VORNSHM* b) {
    return *reinterpret_cast<volatile uint16_t*>(reinterpret_cast<uint8_t*>(b) + offsetof(VORNSHM, seqno));
}
inline uint32_t run_count(VORNSHM* b) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<uint8_t*>(b) + kRunCountOffset, sizeof n);
    return n;
}

// The codes of the commands run so far, in order (the first kRunLogSize).
inline std::vector<uint8_t> commands_run(VORNSHM* b) {
    const uint8_t* log = reinterpret_cast<uint8_t*>(b) + kRunLogOffset;
    return std::vector<uint8_t>(log, log + std::min<size_t>(run_count(b), kRunLogSize));
}

inline uint32_t checksum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s = s * 31 + p[i];
    return s;
}

// The default command: `ret` 0, and in resdata the command, `param`, `rfidparam` and a
// checksum of `carddata`, so a test sees exactly which parameters the daemon found.
inline void echo(VORNSHM& b) {
    b.ret = 0;
    b.retsub = 0;
    b.resdata[0] = b.cmd;
    std::memcpy(&b.resdata[1], (const void*)&b.param, 4);
    std::memcpy(&b.resdata[5], b.rfidparam, 8);
    uint32_t sum = checksum(b.carddata, sizeof b.carddata);
    std::memcpy(&b.resdata[13], &sum, 4);
    b.reslen = 17;
}

inline uint32_t echoed_param(const uint8_t* resdata) {
    uint32_t p;
    std::memcpy(&p, resdata + 1, 4);
    return p;
}

inline uint32_t echoed_checksum(const uint8_t* resdata) {
    uint32_t p;
    std::memcpy(&p, resdata + 13, 4);
    return p;
}

struct Behaviour {
    std::function<bool(uint8_t)> known = [](uint8_t c) { return c != 0 && c != 0x77; };
    std::function<void(VORNSHM&)> run = echo;
    bool serve = true;               // false: attached, but never looks at the block
    int pickup_delay_ms = 0;         // before each request: busy elsewhere (a status query)...
    uint8_t ret_after_delay = 0xFF;  // ...that ends leaving this in `ret`
    uint16_t initial_seqno = 1;
    uint8_t initial_ret = 0;
};

class FakeDaemon {
public:
    FakeDaemon(int key, Behaviour b) : key_(key) {
        id_ = shmget(key, sizeof(VORNSHM), IPC_CREAT | IPC_EXCL | 0600);
        if (id_ < 0) throw std::runtime_error("fake daemon: shmget failed for key " + std::to_string(key));
        block_ = static_cast<VORNSHM*>(shmat(id_, nullptr, 0));
        std::memset(block_, 0, sizeof(VORNSHM));
        block_->blockptr = 0xFFFF;
        block_->statflag = VORN_STAT_ALIVE;  // a daemon serves only a unit it has brought up
        block_->seqno = b.initial_seqno;
        block_->ret = b.initial_ret;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            serve(b);
            _exit(0);
        }
    }
    ~FakeDaemon() {
        stop();
        shmdt(block_);
        shmctl(id_, IPC_RMID, nullptr);
    }
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    VORNSHM* block() const { return block_; }
    pid_t pid() const { return pid_; }

private:
    void serve(const Behaviour& b) {
        VORNSHM* blk = block_;
        if (!b.serve)
            for (;;) pause();
        // Its copy is the value set before the fork: a client may already have
        // submitted by the time this process gets to run.
        uint16_t seqcopy = b.initial_seqno;
        bool delayed = false;
        for (;;) {
            if (seqno_of(blk) == seqcopy) {
                delayed = false;
                usleep(kPollUs);
                continue;
            }
            if (b.pickup_delay_ms > 0 && !delayed) {
                usleep(static_cast<useconds_t>(b.pickup_delay_ms) * 1000);
                blk->ret = b.ret_after_delay;
                delayed = true;
                continue;  // the request may have been taken back meanwhile
            }
            if (!b.known(blk->cmd)) {
                blk->ret = RET_UNKNOWN;
                usleep(kPollUs);
                continue;
            }
            if (ctrl_of(blk) & VORN_CTRL_HOLD) {
                usleep(50);
                continue;
            }
            ctrl_or(blk, VORN_CTRL_BUSY);
            b.run(*blk);
            uint32_t n = run_count(blk) + 1;
            if (n <= kRunLogSize) reinterpret_cast<uint8_t*>(blk)[kRunLogOffset + n - 1] = blk->cmd;
            std::memcpy(reinterpret_cast<uint8_t*>(blk) + kRunCountOffset, &n, sizeof n);
            seqcopy = static_cast<uint16_t>(seqno_of(blk) + 1);
            seqno_of(blk) = seqcopy;
            ctrl_and(blk, static_cast<uint8_t>(~VORN_CTRL_BUSY));
        }
    }

    int key_;
    int id_ = -1;
    VORNSHM* block_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace fake

#endif
