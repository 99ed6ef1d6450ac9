// tq-service as a child process for end-to-end tests: writes its YAML file
// from the test PKI, starts the built binary, learns its port from the first
// log line and stops it by its process id. Used by one test thread.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
};

// Starts tq-service on `config` with its output on the returned pipe end.
inline pid_t SpawnService(const std::string& config, const Pki& pki, int& readFd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string bin = std::string(TQ_TEST_BIN_DIR) + "/tq-service";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::setenv("TQ_TEST_SERVICE_PASS", pki.passphrase.c_str(), 1);
        ::execl(bin.c_str(), bin.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    readFd = fds[0];
    return pid;
}

// Runs tq-service on the settings text until it ends by itself: its exit
// status and output.
inline std::pair<int, std::string> RunServiceToEnd(const std::string& yaml) {
    const Pki& pki = TestPki();
    const std::string config = pki.dir + "/../service-fail-" + std::to_string(::getpid()) + ".yml";
    std::ofstream(config) << yaml;
    int fd = -1;
    pid_t pid = SpawnService(config, pki, fd);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class ServiceProcess {
public:
    explicit ServiceProcess(const ServiceOptions& o = {}) {
        const Pki& pki = TestPki();
        config_ = pki.dir + "/../service-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".yml";
        writeConfig(pki, o);
        start(pki);
    }
    ~ServiceProcess() { Stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string Url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + port_; }
    // Everything the service wrote so far.
    std::string Output() const {
        std::lock_guard lk(mu_);
        return out_;
    }
    // Stops (or lets go on) the service's process by its id: a stopped
    // service still accepts connections (the kernel completes them) and
    // answers nothing.
    void Suspend(bool stopped) {
        if (pid_ > 0) ::kill(pid_, stopped ? SIGSTOP : SIGCONT);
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
    static int& counter() {
        static int n = 0;
        return n;
    }

    void writeConfig(const Pki& pki, const ServiceOptions& o) {
        tls_ = o.tls;
        std::ofstream y(config_);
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
    }

    void start(const Pki& pki) {
        int fd = -1;
        pid_ = SpawnService(config_, pki, fd);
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
        static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        cv_.wait_for(lk, std::chrono::seconds(30), [&] { return ended_ || std::regex_search(out_, m, listening); });
        if (!std::regex_search(out_, m, listening)) throw std::runtime_error("tq-service did not start:\n" + out_);
        port_ = m[1];
    }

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
