// Stand-ins around an agent under test, all on loopback: a gateway that
// upgrades every "/agent" dial (or refuses it) and keeps each connection as
// a Peer, and a resource that echoes what it reads. The test thread drives;
// each stand-in serves on threads of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tunnel/upgrade_headers.h"
#include "core/tunnel/ws_endpoints.h"
#include "gateway_peer.h"
#include "net/dial.h"
#include "net/http_server.h"
#include "net/listener.h"

namespace tq::core::test {

// One connection an agent dialled: its settings, its upgrade headers and the
// gateway's end of it.
struct Dialled {
    conf::Config options;
    net::Header header;
    std::unique_ptr<Peer> peer;
};
using DialledPtr = std::shared_ptr<Dialled>;

class GatewayStub {
public:
    GatewayStub() {
        server_ = std::make_unique<net::HttpServer>([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
        server_->start("127.0.0.1", "0");
    }
    ~GatewayStub() { Stop(); }

    std::string Host() const { return "127.0.0.1:" + server_->port(); }
    std::string Url() const { return "ws://" + Host() + "/agent"; }

    // The next connection of that ClientType ("admin", "server", "client"),
    // waiting at most kWait; null when none came.
    DialledPtr Next(const std::string& type) {
        std::unique_lock lk(mu_);
        auto& q = arrived_[type];
        if (!cv_.wait_for(lk, kWait, [&] { return !q.empty(); })) return nullptr;
        auto d = q.front();
        q.pop_front();
        return d;
    }
    // Dials of that type seen so far, refused ones included.
    int Count(const std::string& type) {
        std::lock_guard lk(mu_);
        return counts_[type];
    }
    // Stops listening and drops every connection it holds.
    void Stop() {
        server_->stop();
        std::lock_guard lk(mu_);
        arrived_.clear();
        kept_.clear();
    }

    std::atomic<bool> refuse{false};  // answer 401 instead of upgrading

private:
    void serve(net::ResponseWriter& w, net::Request& r) {
        auto d = std::make_shared<Dialled>();
        d->options = ParseKoOptions(r.header.get(HEADER_KO_OPTIONS));
        d->header = r.header;
        {
            std::lock_guard lk(mu_);
            ++counts_[d->options.ClientType];
        }
        if (refuse) {
            w.writeHeader(401);
            w.write("refused");
            return;
        }
        d->peer = std::make_unique<Peer>(AgentUpgrader().Upgrade(w, r));
        std::lock_guard lk(mu_);
        arrived_[d->options.ClientType].push_back(d);
        kept_.push_back(d);
        cv_.notify_all();
    }

    std::unique_ptr<net::HttpServer> server_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<DialledPtr>> arrived_;
    std::map<std::string, int> counts_;
    std::vector<DialledPtr> kept_;  // every connection lives until Stop
};

// A TCP resource that echoes every byte, or closes each connection at once,
// and tells how each echoed connection ended: "eof" for a clean end of
// stream, "reset" for a cut one, else the read's failure.
class EchoResource {
public:
    explicit EchoResource(bool closeAtOnce = false) : listener_(net::Listener::listen("127.0.0.1", "0")) {
        accepting_ = std::thread([this, closeAtOnce] {
            try {
                for (;;) {
                    auto c = listener_->accept();
                    std::lock_guard lk(mu_);
                    conns_.push_back(c);
                    if (closeAtOnce) c->close();
                    else echoes_.emplace_back([this, c] { ends.Put(echo(*c)); });
                }
            } catch (...) {
            }
        });
    }
    ~EchoResource() {
        listener_->close();
        accepting_.join();
        std::lock_guard lk(mu_);
        for (auto& c : conns_) c->close();
        for (auto& t : echoes_) t.join();
    }
    std::string Port() const { return listener_->port(); }
    std::string Address() const { return "127.0.0.1:" + Port(); }
    size_t Accepted() {
        std::lock_guard lk(mu_);
        return conns_.size();
    }

    Mailbox ends;

private:
    static std::string echo(net::Conn& c) {
        char buf[4096];
        std::string end = "eof";
        try {
            for (size_t n; (n = c.read(buf, sizeof buf)) > 0;) c.write(buf, n);
        } catch (const std::exception& e) {
            end = std::string(e.what()).find("connection reset") != std::string::npos ? "reset" : e.what();
        }
        c.close();
        return end;
    }

    std::shared_ptr<net::Listener> listener_;
    std::thread accepting_;
    std::mutex mu_;
    std::vector<net::ConnPtr> conns_;
    std::vector<std::thread> echoes_;
};

// Reads from an application connection until `want` bytes came or it ended
// (end of stream, failure, or kWait without a byte); returns what came.
inline std::string ReadUpTo(net::Conn& c, size_t want) {
    std::string got;
    char buf[4096];
    c.setReadDeadline(net::Clock::now() + kWait);
    try {
        while (got.size() < want) {
            size_t n = c.read(buf, std::min(sizeof buf, want - got.size()));
            if (n == 0) break;
            got.append(buf, n);
        }
    } catch (...) {
    }
    return got;
}

// True when the connection ends (end of stream or reset) within kWait.
inline bool EndsSoon(net::Conn& c) {
    char b;
    c.setReadDeadline(net::Clock::now() + kWait);
    try {
        return c.read(&b, 1) == 0;
    } catch (const net::NetError& e) {
        return !e.timeout();
    }
}

}  // namespace tq::core::test
