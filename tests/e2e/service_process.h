// tq-service as a child process for end-to-end tests: writes its YAML file
// from the test PKI (with a store of its own beside it unless told to share
// one), starts the built binary, learns its port from its start log line
// and stops it by its process id; runs its admin command line. Used by one
// test thread.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <poll.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "util/cert.h"
#include "unit/util/pki_fixture.h"
#include "util/hex.h"

namespace tq::test {

inline std::string Sha256Hex(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
    return util::HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
}

// The token each agent of the tests presents: its own, issued for its id.
inline std::string AgentToken(const std::string& id) { return "token-of-" + id; }

struct ServiceOptions {
    bool tls = false;
    std::string zone = "zone-1";
    std::vector<std::string> staticTokens{"static-gw-token"};  // bound to no agent (the gateway's)
    // Agent ids that each get a token of their own, AgentToken(id), accepted
    // for that id only.
    std::vector<std::string> ownTokens{"a1", "s1"};
    bool providerIsAgentCert = true;  // accept bearer tokens of the agent certificate
    std::string clientId = "agent-client";
    std::string clientSecret = "agent-secret";
    std::vector<std::string> clientAgents;  // the ids the client's issued tokens are bound to
    // YAML lines of the agents list, e.g. "  - {id: a1, groups: [g1]}".
    std::vector<std::string> agents{"  - {id: a1, groups: [g1, g2]}", "  - {id: s1, groups: [g2, g3]}"};
    // The store's address; empty: a SQLite file of its own beside the
    // settings file, made afresh.
    std::string store;
    std::vector<std::string> moreSettings;  // further top-level YAML lines
    std::vector<std::pair<std::string, std::string>> env;
    rlim_t fileSizeLimit = RLIM_INFINITY;  // bytes any one file of the process may reach
    std::string settingsText;  // the whole settings file instead of the above (with `tls` saying whether it serves TLS)
};

// Starts tq-service with `args` and its output on the returned pipe end;
// standard error on a pipe of its own when `errFd` is given.
inline pid_t SpawnService(const std::vector<std::string>& args, const Pki& pki, int& readFd,
                          const ServiceOptions& o = {}, int* errFd = nullptr) {
    int fds[2], efds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (errFd && ::pipe2(efds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string bin = std::string(TQ_TEST_BIN_DIR) + "/tq-service";
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(errFd ? efds[1] : fds[1], 2);
        ::setenv("TQ_TEST_SERVICE_PASS", pki.passphrase.c_str(), 1);
        for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
        if (o.fileSizeLimit != RLIM_INFINITY) {
            rlimit lim{o.fileSizeLimit, o.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        ::execv(bin.c_str(), argv.data());
        std::_Exit(127);
    }
    ::close(fds[1]);
    readFd = fds[0];
    if (errFd) ::close(efds[1]), *errFd = efds[0];
    return pid;
}

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs tq-service with `args` until it ends by itself, its standard output
// and error apart.
inline Ran RunServiceApart(const std::vector<std::string>& args, const ServiceOptions& o = {}) {
    int fd = -1, efd = -1;
    pid_t pid = SpawnService(args, TestPki(), fd, o, &efd);
    Ran r;
    pollfd p[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    for (int open = 2; open > 0;) {
        if (::poll(p, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !p[i].revents) continue;
            char buf[4096];
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) into[i]->append(buf, static_cast<size_t>(n));
            else ::close(p[i].fd), p[i].fd = -1, --open;
        }
    }
    for (auto& q : p)
        if (q.fd >= 0) ::close(q.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs tq-service with `args` until it ends by itself: its exit status and
// output (standard output and error together).
inline std::pair<int, std::string> RunService(const std::vector<std::string>& args, const ServiceOptions& o = {}) {
    int fd = -1;
    pid_t pid = SpawnService(args, TestPki(), fd, o);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs tq-service on the settings text until it ends by itself, with a
// store of its own unless the text names one.
inline std::pair<int, std::string> RunServiceToEnd(const std::string& yaml) {
    const Pki& pki = TestPki();
    const std::string config = pki.dir + "/../service-fail-" + std::to_string(::getpid()) + ".yml";
    std::filesystem::remove(config + ".db");
    std::ofstream(config) << yaml << (yaml.find("store:") == std::string::npos ? "\nstore: sqlite:" + config + ".db\n" : "");
    return RunService({"-config", config});
}

class ServiceProcess {
public:
    explicit ServiceProcess(const ServiceOptions& o = {}) : options_(o) {
        const Pki& pki = TestPki();
        config_ = pki.dir + "/../service-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".yml";
        if (options_.store.empty()) {
            std::filesystem::remove(config_ + ".db");
            std::filesystem::remove(config_ + ".db-wal");
            std::filesystem::remove(config_ + ".db-shm");
            options_.store = "sqlite:" + config_ + ".db";
        }
        writeConfig(pki, options_);
        start(pki);
    }
    ~ServiceProcess() { Stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string Url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + port_; }
    const std::string& Config() const { return config_; }
    const std::string& Store() const { return options_.store; }
    // The admin command line on this service's settings.
    Ran Admin(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"-config", config_, "admin"};
        all.insert(all.end(), args.begin(), args.end());
        return RunServiceApart(all, options_);
    }
    // Ends the process at once (SIGKILL), as a crash would, and starts it
    // again on the same settings and store.
    void KillAndRestart() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        {
            std::lock_guard lk(mu_);
            out_.clear();
            ended_ = false;
        }
        start(TestPki());
    }
    // Everything the service wrote so far.
    std::string Output() const {
        std::lock_guard lk(mu_);
        return out_;
    }
    // Stops (or lets go on) the service's process by its id: a stopped
    // service still accepts connections (the kernel completes them) and
    // answers nothing. A stop returns once every thread of the service has
    // stopped: a thread that was running goes on until the kernel gets to
    // it, and on a loaded machine it could still answer a call.
    void Suspend(bool stopped) {
        if (pid_ <= 0) return;
        ::kill(pid_, stopped ? SIGSTOP : SIGCONT);
        int status = 0;
        if (stopped && ::waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status))
            pid_ = -1;  // it had ended: reaped here, never signalled again
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a suspended service takes its SIGTERM only when it runs again
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
    }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }

    void writeConfig(const Pki& pki, const ServiceOptions& o) {
        tls_ = o.tls;
        std::ofstream y(config_);
        if (!o.settingsText.empty()) {
            y << o.settingsText;
            return;
        }
        y << "listen: 127.0.0.1:0\n";
        if (o.tls) y << "tls: {cert: " << pki.dir << "/service.crt, key: " << pki.dir << "/service.key}\n";
        y << "zone: " << o.zone << "\n";
        y << "identity: {cert: " << pki.dir << "/service.crt, key: " << pki.dir
          << "/service.key, passphrase_env: TQ_TEST_SERVICE_PASS}\n";
        y << "tokens:\n  sha256: [";
        for (size_t i = 0; i < o.staticTokens.size(); ++i) y << (i ? ", " : "") << '"' << Sha256Hex(o.staticTokens[i]) << '"';
        y << "]\n";
        if (!o.ownTokens.empty()) y << "  agents:\n";
        for (const auto& id : o.ownTokens)
            y << "    - {sha256: \"" << Sha256Hex(AgentToken(id)) << "\", ids: [" << id << "]}\n";
        if (o.providerIsAgentCert) y << "  provider_cert: " << pki.dir << "/agent.crt\n";
        y << "agents:\n";
        for (const auto& a : o.agents) y << a << "\n";
        y << "oauth:\n  clients:\n    - {id: " << o.clientId << ", secret_sha256: \"" << Sha256Hex(o.clientSecret)
          << "\", agents: [";
        for (size_t i = 0; i < o.clientAgents.size(); ++i) y << (i ? ", " : "") << o.clientAgents[i];
        y << "]}\n";
        y << "store: " << o.store << "\n";
        for (const auto& line : o.moreSettings) y << line << "\n";
    }

    void start(const Pki& pki) {
        int fd = -1;
        pid_ = SpawnService({"-config", config_}, pki, fd, options_);
        reader_ = std::thread([this, fd] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lk(mu_);
                out_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
            ::close(fd);
            std::lock_guard lk(mu_);
            ended_ = true;
            cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        static const std::regex listening("listening on (?:127\\.0\\.0\\.1|0\\.0\\.0\\.0):([0-9]+)");
        std::smatch m;
        cv_.wait_for(lk, std::chrono::seconds(30), [&] { return ended_ || std::regex_search(out_, m, listening); });
        if (!std::regex_search(out_, m, listening)) throw std::runtime_error("tq-service did not start:\n" + out_);
        port_ = m[1];
    }

    ServiceOptions options_;
    std::string config_;
    bool tls_ = false;
    pid_t pid_ = -1;
    std::string port_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    bool ended_ = false;
};

}  // namespace tq::test
