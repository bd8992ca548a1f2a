// Runs a program of ours as a child process with its output captured in files, for the
// end-to-end tests. The child is killed when the object goes away.
#ifndef VORN_CHILD_PROCESS_H
#define VORN_CHILD_PROCESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorntest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) with the arguments; stdout and stderr go to files.
    bool start(const std::vector<std::string>& argv);
    // Waits up to ms for the child to exit; returns its exit status or -1.
    int wait_exit(int ms);
    void kill_now();
    pid_t pid() const { return pid_; }

    std::string err() const;  // everything written to stderr so far
    std::string out() const;
    // Waits until stderr holds `text` at least `times` times.
    bool wait_for_err(const std::string& text, int ms, int times = 1) const;
    bool wait_for_out(const std::string& text, int ms) const;

private:
    pid_t pid_ = -1;
    std::string dir_;
};

int count_of(const std::string& hay, const std::string& needle);
std::string read_file(const std::string& path);
std::string bin_path(const char* name);  // a program of this build
// Whether that program is there to run. The tests that run it depend on its target, so
// its absence is a fault of the build, reported as such, never a reason to skip.
::testing::AssertionResult program_built(const std::string& path);
// One line to a running vornsim's control socket; its answer ("" when none came).
std::string sim_control(const std::string& socket_path, const std::string& line);

}  // namespace vorntest

#endif
