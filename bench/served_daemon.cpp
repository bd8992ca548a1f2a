/*
 * Runs a daemon object inside the benchmark process. start builds it on the rig's device under a
 * key of this process, brings the unit up, writes this process's pid to a pid file and starts a
 * thread that serves requests until stop_ is set. The destructor stops and joins that thread
 * before it removes the files and the segment.
 */
#include "bench/served_daemon.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "bench/unit_rig.h"
#include "core/service_step.h"

namespace vornbench {

namespace {

// The service loop looks for a new request this often (a sleep the sleep tally does not
// see: it is not one of an operation's waits).
constexpr auto kServePoll = std::chrono::microseconds(200);

void serve(ICCDAEMON& d, const std::atomic<bool>& stop) {
    vorn::ServiceStep step(d);
    while (!stop.load()) {
        if (d.isupdated())
            step.serve();
        else
            std::this_thread::sleep_for(kServePoll);
    }
}

}  // namespace

bool ServedDaemon::start(const std::string& device, int key_n, std::string* error) {
    const int key = own_shm_key(key_n);
    // Clears any segment already under the key before the daemon is built on it.
    remove_segment(key);
    vorn::Settings s;
    s.device = device;
    s.shmkey = key;
    daemon_ = std::make_unique<ICCDAEMON>(s);
    if (!daemon_->hotstart()) {
        *error = "the simulated unit did not answer the bring-up";
        return false;
    }
    daemon_->setaliveflag(true);
    // The pid and key_n in the name keep the files of different processes and of different rigs
    // apart.
    const std::string base = "/tmp/vorn_bench." + std::to_string(getpid()) + "." + std::to_string(key_n);
    options_.key = key;
    options_.pid_file = base + ".pid";
    options_.lock_path = base + ".lock";
    if (FILE* f = std::fopen(options_.pid_file.c_str(), "w")) {
        std::fprintf(f, "%d", static_cast<int>(getpid()));
        std::fclose(f);
    }
    server_ = std::thread(serve, std::ref(*daemon_), std::cref(stop_));
    return true;
}

ServedDaemon::~ServedDaemon() {
    stop_.store(true);
    if (server_.joinable()) server_.join();
    if (!daemon_) return;
    unlink(options_.pid_file.c_str());
    unlink(options_.lock_path.c_str());
    remove_segment(options_.key);
}

}  // namespace vornbench
