// Child processes started by posix_spawn and stopped by their process id.
// One task waits for a child (Wait); any thread may signal it or wait for
// its end with a bound. A child's id is never signalled once it is reaped,
// so a recycled id is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tq::util {

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] names the program
    bool searchPath = false;        // a name without "/" is looked up in PATH
    // Added to (or replacing in) this process's environment.
    std::vector<std::pair<std::string, std::string>> env;
    bool pipeStdout = false;     // else the null device
    bool inheritStderr = false;  // else the null device
};

class ChildProcess {
public:
    // Throws std::runtime_error ("fork/exec <program>: <reason>", or for a
    // name not found in PATH: exec: "<name>": executable file not found in $PATH).
    static std::shared_ptr<ChildProcess> Start(const ChildOptions& o);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Read end of the child's standard output, -1 without a pipe; owned here.
    int StdoutFd() const { return out_; }
    const std::vector<std::string>& Args() const { return args_; }

    // Waits for the child to end and reaps it; its wait status. For the one
    // task that watches the child.
    int Wait();
    // Signals the child unless it has been reaped.
    void Signal(int sig);
    // True when the child was reaped within `bound`.
    bool AwaitEnd(std::chrono::milliseconds bound);

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int out_ = -1;
    std::vector<std::string> args_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool reaped_ = false;
    int status_ = 0;
};

// SIGTERM to every child, a wait for them all up to `grace`, then SIGKILL
// to those left and a short wait for their reaping.
void StopChildren(const std::vector<std::shared_ptr<ChildProcess>>& children, std::chrono::milliseconds grace);

}  // namespace tq::util
