// A PostgreSQL server of Debian's postgresql package for one test: initdb
// and pg_ctl in a temporary folder, on a free loopback port, with password
// sign-in for the user "tq". As root (CI) the server runs as "nobody":
// postgres refuses to run as root. Stop and Start stop and restart the same
// server (same folder and port), Freeze makes it hang; the destructor stops
// it and removes the folder.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/files.h"
#include "support/shell.h"

namespace tq::test {

class PostgresServer {
public:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
    static bool Installed() { return std::filesystem::exists(std::string(kBin) + "/initdb"); }

    PostgresServer() {
        char tmpl[] = "/tmp/tq-pg-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        port_ = freePort();
        WriteFile(dir_ + "/pw", password_ + "\n");
        if (::geteuid() == 0) Shell("chown -R nobody: " + dir_);
        const auto r = Shell(as() + kBin + "/initdb -D " + dir_ + "/data -U tq --pwfile=" + dir_ +
                             "/pw -A scram-sha-256 --no-sync -E UTF8 >" + dir_ + "/initdb.log 2>&1");
        if (r.status != 0) throw std::runtime_error("initdb failed:\n" + ReadFile(dir_ + "/initdb.log"));
        Start();
    }
    ~PostgresServer() {
        Stop();
        std::filesystem::remove_all(dir_);
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // The address without the password (it comes from TQ_SERVICE_DB_PASSWORD).
    std::string Url() const { return "postgresql://tq@127.0.0.1:" + std::to_string(port_) + "/postgres"; }
    const std::string& Password() const { return password_; }

    void Start() {
        const auto r = Shell(as() + kBin + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60 -o \"-p " +
                             std::to_string(port_) + " -k " + dir_ +
                             " -c listen_addresses=127.0.0.1 -c fsync=off\" start >/dev/null 2>&1");
        if (r.status != 0) throw std::runtime_error("postgres did not start:\n" + ReadFile(dir_ + "/server.log"));
        running_ = true;
    }
    // Fast shutdown: open connections are ended, as when an operator stops it.
    void Stop() {
        if (!running_) return;
        Shell(as() + kBin + "/pg_ctl -D " + dir_ + "/data -m fast -w -t 60 stop >/dev/null 2>&1");
        running_ = false;
    }

    // Stops (SIGSTOP) or continues every process of the server, by process
    // id: connections stay open and nothing answers, as with a hung host.
    void Freeze(bool frozen) {
        const std::string pm = ReadFile(dir_ + "/data/postmaster.pid");
        const std::string pid = pm.substr(0, pm.find('\n'));
        std::string pids = pid + " " + ReadFile("/proc/" + pid + "/task/" + pid + "/children");
        Shell(std::string("kill -") + (frozen ? "STOP " : "CONT ") + pids);
    }

private:
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no free port");
        ::close(fd);
        return ntohs(a.sin_port);
    }
    static std::string as() { return ::geteuid() == 0 ? "runuser -u nobody -- " : ""; }

    std::string dir_;
    int port_ = 0;
    std::string password_ = "tq-test-db-password";
    bool running_ = false;
};

}  // namespace tq::test
