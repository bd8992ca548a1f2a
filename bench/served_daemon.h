// The daemon object in the benchmark's own process, on the rig's line, served by a loop
// of its own as the service loop serves it; clients reach it through the command block
// as any client does.
#ifndef VORN_BENCH_SERVED_DAEMON_H
#define VORN_BENCH_SERVED_DAEMON_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "client/vornclient.h"
#include "core/daemon.h"

namespace vornbench {

class ServedDaemon {
public:
    ServedDaemon() = default;
    ~ServedDaemon();
    ServedDaemon(const ServedDaemon&) = delete;
    ServedDaemon& operator=(const ServedDaemon&) = delete;

    // Brings the unit on `device` up and starts serving; `key_n` tells this process's
    // segments apart (own_shm_key). False with the reason.
    bool start(const std::string& device, int key_n, std::string* error);
    // What a client needs to reach this daemon: its key, pid file and lock file.
    vornclient::Options client_options() const { return options_; }

private:
    std::unique_ptr<ICCDAEMON> daemon_;
    vornclient::Options options_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

}  // namespace vornbench

#endif
