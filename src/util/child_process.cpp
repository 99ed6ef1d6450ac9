/*
 * Starts a program with a chosen environment and redirected standard streams, and lets one thread
 * wait for its end while others signal it or wait with a time limit. Start prepares everything in
 * the parent and returns an object holding the process id and, if asked for, the read end of a
 * pipe. Wait is the only place that sets reaped_, so AwaitEnd and StopChildren rely on some thread
 * being in Wait for each child; without one they simply run out of time. The mutex ties reaping
 * and signalling together.
 */
#include "util/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tq::util {

namespace {

// This process's environment with `extra` added or replacing.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // The "=" is part of the comparison, so an extra variable TQ replaces "TQ=1" but leaves
        // "TQ_HOME=/x" alone.
        for (const auto& [name, value] : extra) replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced) out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the strings themselves, so the vector passed in must outlive the result
// and stay unchanged until the spawn is done. The closing null is the end mark that exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (auto& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

std::string startError(const ChildOptions& o, int err) {
    const std::string& program = o.argv.front();
    if (o.searchPath && program.find('/') == std::string::npos && err == ENOENT)
        return "exec: \"" + program + "\": executable file not found in $PATH";
    // The system's text is lowered at its first letter to fit after the colon: "Permission denied"
    // gives "fork/exec /opt/x: permission denied".
    std::string why = std::strerror(err);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return "fork/exec " + program + ": " + why;
}

// File actions and attributes of one spawn, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::Start(const ChildOptions& o) {
    if (o.argv.empty() || o.argv.front().empty()) throw std::runtime_error("exec: no command");
    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->args_ = o.argv;
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of this child and out of others started at the same
    // time. The dup2 below gives the child a descriptor 1 without that flag.
    if (o.pipeStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(startError(o, errno));
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (o.pipeStdout)
        posix_spawn_file_actions_adddup2(&s.actions, pipeFds[1], 1);
    else
        posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    if (!o.inheritStderr) posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    // The child starts with no signal blocked and the usual actions, whatever
    // the thread that starts it has set up for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so these are put back to their default action
    // explicitly.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    // Without these flags the mask and the default set above would have no effect.
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv = o.argv, env = environment(o.env);
    auto argp = pointers(argv), envp = pointers(env);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, which is why rc goes to
    // startError.
    int rc = o.searchPath ? ::posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, argp.data(), envp.data())
                          : ::posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, argp.data(), envp.data());
    // The parent must drop its write end, or a reader would never see end of file after the child
    // exits.
    if (o.pipeStdout) ::close(pipeFds[1]);
    if (rc != 0) {
        // out_ is not set yet, so the destructor would not close this end.
        if (o.pipeStdout) ::close(pipeFds[0]);
        throw std::runtime_error(startError(o, rc));
    }
    child->pid_ = pid;
    child->out_ = o.pipeStdout ? pipeFds[0] : -1;
    return child;
}

// Closes the pipe only; the child is neither stopped nor reaped.
ChildProcess::~ChildProcess() {
    if (out_ >= 0) ::close(out_);
}

int ChildProcess::Wait() {
    {
        std::lock_guard lk(mu_);
        if (reaped_) return status_;
    }
    // Wait without reaping, so that the id stays ours while Signal may use it.
    siginfo_t info{};
    // mu_ is not held during this long wait, otherwise Signal would block until the child had
    // ended.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // The child has already ended, so waitpid returns at once and the lock is held briefly.
    // Reaping and setting reaped_ happen under one lock, so Signal cannot act between them.
    std::lock_guard lk(mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
    cv_.notify_all();
    return status_;
}

void ChildProcess::Signal(int sig) {
    std::lock_guard lk(mu_);
    // The test for a positive id matters because kill treats -1 as every process it may signal.
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::AwaitEnd(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return reaped_; });
}

void StopChildren(const std::vector<std::shared_ptr<ChildProcess>>& children, std::chrono::milliseconds grace) {
    for (const auto& c : children) c->Signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const auto& c : children) {
        // All children share one deadline. With a grace of 5000 ms, if the first takes 3000 ms to
        // end, the second has 2000 ms left. Past the deadline the wait is zero, which still
        // notices a child already reaped.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (c->AwaitEnd(std::max(left, std::chrono::milliseconds(0)))) continue;
        c->Signal(SIGKILL);
        c->AwaitEnd(std::chrono::seconds(2));
    }
}

}  // namespace tq::util
