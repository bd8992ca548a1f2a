#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

namespace vorntest {

ChildProcess::~ChildProcess() { kill_now(); }

bool ChildProcess::start(const std::vector<std::string>& argv) {
    dir_ = make_temp_dir("child");
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    pid_ = fork();
    if (pid_ < 0) return false;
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
        _exit(127);
    }
    return true;
}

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
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

namespace {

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

}  // namespace vorntest
