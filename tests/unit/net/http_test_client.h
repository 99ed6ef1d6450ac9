// Test-side HTTP helpers: a raw-socket client that reads answers with Beast,
// and a runner for the curl command as an independent client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <string>

#include "net/conn_stream.h"
#include "net/dial.h"
#include "net/http_header.h"

namespace tq::net::testing {

struct Answer {
    int status = 0;  // 0: connection ended without an answer
    std::string body;
    Header header;
};

// A connection to 127.0.0.1:`port` from the loopback address `source`
// (127.x.y.z), to stand for a client of its own address. Throws NetError.
inline std::shared_ptr<TcpConn> dialFrom(const std::string& source, const std::string& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw NetError(NetError::Kind::Io, "socket failed");
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    // The port is picked at connect() as for any outgoing connection, so it
    // never takes a port another test is about to listen on.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw NetError(NetError::Kind::Io, "dial from " + source + " failed");
    }
    auto conn = std::make_shared<TcpConn>(fd);
    conn->setReadDeadline(Clock::now() + std::chrono::seconds(10));
    return conn;
}

// Reads one answer from `conn`, `buf` holding what was read past it.
inline Answer readAnswer(Conn& conn, boost::beast::flat_buffer& buf) {
    namespace http = boost::beast::http;
    ConnStream stream(conn);
    http::response_parser<http::string_body> p;
    boost::system::error_code ec;
    http::read(stream, buf, p, ec);
    if (ec) return {};
    Answer a{static_cast<int>(p.get().result_int()), p.get().body(), {}};
    for (const auto& f : p.get()) a.header.add(std::string(f.name_string()), std::string(f.value()));
    return a;
}

inline Answer readAnswer(Conn& conn) {
    boost::beast::flat_buffer buf;
    return readAnswer(conn, buf);
}

class RawClient {
public:
    explicit RawClient(const std::string& port) : conn_(dial("127.0.0.1", port, std::chrono::seconds(5))) {
        conn_->setReadDeadline(Clock::now() + std::chrono::seconds(10));
    }
    void send(const std::string& bytes) { conn_->write(bytes.data(), bytes.size()); }
    Answer read() { return readAnswer(*conn_, buf_); }
    // True when the server closed the connection (nothing more to read).
    bool closedByPeer() {
        if (buf_.size() > 0) return false;
        char c;
        try {
            return conn_->read(&c, 1) == 0;
        } catch (const NetError&) {
            return true;
        }
    }
    TcpConn& conn() { return *conn_; }
    boost::beast::flat_buffer& buffer() { return buf_; }

private:
    std::shared_ptr<TcpConn> conn_;
    boost::beast::flat_buffer buf_;
};

// Runs curl with the arguments (already shell-quoted) and returns what it
// printed: the answer's header block (-D -) followed by its body.
inline std::string curl(const std::string& args) {
    std::string cmd = "/usr/bin/curl -s -S --max-time 10 -D - " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace tq::net::testing
