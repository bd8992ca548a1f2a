/*
 * Runs a program in a forked child with stdin on /dev/null and stdout and stderr in files of a new
 * temporary folder, so a test can wait for its exit, kill it, or poll those files for a text.
 * wait_exit and kill_now each reap the child and reset pid_ to -1, so the destructor only kills a
 * child not yet reaped. A helper also sends one line to a unix control socket and returns what
 * comes back.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

namespace vorntest {

ChildProcess::~ChildProcess() { kill_now(); }

bool ChildProcess::start(const std::vector<std::string>& argv) {
    // A new folder per start, so out() and err() show only this run's output.
    dir_ = make_temp_dir("child");
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    pid_ = fork();
    if (pid_ < 0) return false;
    // In the child, the standard descriptors are redirected before execv so the program inherits
    // them.
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        int n = ::open("/dev/null", O_RDONLY);
        dup2(n, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; wait_exit then returns 127.
        _exit(127);
    }
    return true;
}

// Polls every 10 ms. A death by signal and a timeout both give -1, and on timeout pid_ stays set
// so kill_now or the destructor can still reap the child.
int ChildProcess::wait_exit(int ms) {
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void ChildProcess::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string ChildProcess::err() const { return read_file(dir_ + "/stderr"); }
std::string ChildProcess::out() const { return read_file(dir_ + "/stdout"); }

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    // Resuming past each whole match counts non-overlapping matches: "aa" in "aaaa" is found at 0
    // and 2, giving 2.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

namespace {

// The do-while reads the file at least once, so ms of 0 still checks what is already there.
bool wait_for_text(const std::string& path, const std::string& text, int ms, int times) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (count_of(read_file(path), text) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace

bool ChildProcess::wait_for_err(const std::string& text, int ms, int times) const {
    return wait_for_text(dir_ + "/stderr", text, ms, times);
}

bool ChildProcess::wait_for_out(const std::string& text, int ms) const {
    return wait_for_text(dir_ + "/stdout", text, ms, 1);
}

std::string bin_path(const char* name) {
#ifdef VORN_BIN_DIR
    return std::string(VORN_BIN_DIR) + "/" + name;
#else
    return name;
#endif
}

::testing::AssertionResult program_built(const std::string& path) {
    if (access(path.c_str(), X_OK) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " is missing: build its target before the tests that run it";
}

// Empty when the socket cannot connect, the write is short, or nothing comes back; the reply is a
// single read of at most 256 bytes.
std::string sim_control(const std::string& socket_path, const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf truncates an overlong path and keeps sun_path terminated.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    std::string reply;
    const std::string l = line + "\n";
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size())) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
    return reply;
}

}  // namespace vorntest
