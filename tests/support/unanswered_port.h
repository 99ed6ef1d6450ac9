// A loopback port that never answers a connect: its listener's backlog of 0
// is filled by one connection nobody accepts, so the kernel drops every
// further SYN and a dial to it stays in progress until the dialler gives up,
// as towards a silent (blackholed) host. Nothing leaves the loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tq::test {

class UnansweredPort {
public:
    UnansweredPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("unanswered port: no listener");
        port_ = ntohs(a.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error("unanswered port: the queue could not be filled");
    }
    ~UnansweredPort() {
        ::close(filler_);
        ::close(listener_);
    }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    uint16_t Number() const { return port_; }
    std::string Port() const { return std::to_string(port_); }

    // Whether a connect to the port is in progress (a SYN_SENT socket).
    bool DialInProgress() const {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        std::getline(in, line);  // the column names
        char remote[16];
        while (std::getline(in, line)) {
            unsigned state = 0, remotePort = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %15[0-9A-Fa-f]:%x %x", remote, &remotePort, &state) == 3 &&
                remotePort == port_ && state == 0x02)
                return true;
        }
        return false;
    }

private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

}  // namespace tq::test
