// A child process for end-to-end tests: started with its own arguments,
// environment and working folder, standard output and error captured to
// files, waited for with a time-out and stopped by its process id. One
// test thread uses an instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tq::test {

struct ProcessOptions {
    std::string program;                                     // path of the executable
    std::vector<std::string> args;                           // without the program name
    std::vector<std::pair<std::string, std::string>> env;    // added or replaced variables
    std::vector<std::string> unsetEnv;                       // variables removed
    std::string cwd;                                         // empty: the test's own
    std::string stdinText;                                   // fed to standard input, then end of file
};

class Process {
public:
    explicit Process(const ProcessOptions& o);  // throws std::runtime_error when it cannot start
    ~Process();                                 // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    // Exit status (128 + signal number for a signal), or nullopt when the
    // child is still running after the time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int sig);  // to this child only
    void Kill();           // SIGKILL and reap

    std::string Stdout() const;  // captured so far
    std::string Stderr() const;
    // Waits until the captured standard output (or error) holds the text,
    // or the child ended, or the time-out passed.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool inStderr = false);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string dir_;  // capture files
};

struct RunResult {
    std::optional<int> status;  // nullopt: killed after the time-out
    std::string out;
    std::string err;
};
// Starts, waits up to timeout (killing the child after it) and collects.
RunResult RunProcess(const ProcessOptions& o, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Path of a built program (tq-agent, tq-service) in the build's bin folder.
std::string BuiltProgram(const std::string& name);

// A fresh empty folder below the temporary folder, removed by the caller.
std::string MakeTempDir(const std::string& tag);

}  // namespace tq::test
