#include "e2e/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace tq::test {

namespace {

std::vector<std::string> childEnv(const ProcessOptions& o) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& name : o.unsetEnv) vars.erase(name);
    for (const auto& [k, v] : o.env) vars[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string MakeTempDir(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("tq_" + tag + "_XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    return tmpl;
}

std::string BuiltProgram(const std::string& name) { return std::string(TQ_TEST_BIN_DIR) + "/" + name; }

Process::Process(const ProcessOptions& o) : dir_(MakeTempDir("proc")) {
    { std::ofstream(dir_ + "/stdin") << o.stdinText; }
    std::vector<std::string> argv{o.program};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = childEnv(o);
    auto argp = pointers(argv);
    auto envp = pointers(env);
    const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        int fin = ::open(in.c_str(), O_RDONLY);
        int fout = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int ferr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fin < 0 || fout < 0 || ferr < 0) ::_exit(126);
        ::dup2(fin, 0);
        ::dup2(fout, 1);
        ::dup2(ferr, 2);
        if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
}

Process::~Process() {
    if (!status_) Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void Process::Signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

void Process::Kill() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = 128 + SIGKILL;
}

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool inStderr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if ((inStderr ? Stderr() : Stdout()).find(text) != std::string::npos) return true;
        if (Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline)
            return (inStderr ? Stderr() : Stdout()).find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RunResult RunProcess(const ProcessOptions& o, std::chrono::milliseconds timeout) {
    Process p(o);
    RunResult r;
    r.status = p.Wait(timeout);
    if (!r.status) p.Kill();
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

}  // namespace tq::test
