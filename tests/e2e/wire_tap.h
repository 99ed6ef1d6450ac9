// A loopback tap between agents and a gateway: each connection accepted on
// its port is carried byte for byte to the gateway's port, and the
// WebSocket frames that pass after the upgrade are parsed on the way, so
// that the control messages (pings with a payload) and close frames of
// either direction are recorded. Tasks: the accept loop and two copying
// threads per connection; the destructor closes everything and joins them.
// The test thread uses an instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/dial.h"
#include "net/listener.h"
#include "net/tcp_conn.h"

namespace tq::test {

class WireTap {
public:
    explicit WireTap(std::string gatewayPort)
        : gatewayPort_(std::move(gatewayPort)), listener_(net::Listener::listen("127.0.0.1", "0")) {
        accepting_ = std::thread([this] {
            try {
                for (;;) carry(listener_->accept());
            } catch (...) {
            }
        });
    }
    ~WireTap() {
        listener_->close();
        accepting_.join();
        {
            std::lock_guard lk(mu_);
            for (const auto& c : open_) c->close();
        }
        for (auto& t : copying_) t.join();
    }
    std::string Port() const { return listener_->port(); }
    // One line per control message or close frame: its direction and text.
    std::string Record() {
        std::lock_guard lk(mu_);
        return record_;
    }

private:
    // The frames of one direction, parsed as the bytes come.
    struct Frames {
        std::string buffer;
        bool upgraded = false;  // the HTTP upgrade's header is behind
    };

    void carry(net::ConnPtr agent) {
        net::ConnPtr gateway;
        try {
            gateway = net::dial("127.0.0.1", gatewayPort_);
        } catch (...) {
            agent->close();
            return;
        }
        std::lock_guard lk(mu_);
        open_.insert(agent);
        open_.insert(gateway);
        auto ends = std::make_shared<std::atomic<int>>(0);
        copying_.emplace_back([this, agent, gateway, ends] { copy(agent, gateway, *ends, "agent to gateway"); });
        copying_.emplace_back([this, agent, gateway, ends] { copy(gateway, agent, *ends, "gateway to agent"); });
    }
    // An end of stream is passed on as one, so that neither side loses
    // what the other still sends; a failure is passed on as a reset. The second
    // direction to end closes both.
    void copy(const net::ConnPtr& from, const net::ConnPtr& to, std::atomic<int>& ends, const std::string& direction) {
        Frames frames;
        char buf[16384];
        bool failed = false;
        try {
            for (size_t n; (n = from->read(buf, sizeof buf)) > 0;) {
                parse(frames, std::string_view(buf, n), direction);
                to->write(buf, n);
            }
            if (auto tcp = std::dynamic_pointer_cast<net::TcpConn>(to)) tcp->closeWrite();
        } catch (...) {
            failed = true;
        }
        if (failed) to->reset();
        if (failed || ++ends == 2) {
            from->close();
            to->close();
        }
    }
    void parse(Frames& f, std::string_view bytes, const std::string& direction) {
        f.buffer.append(bytes);
        if (!f.upgraded) {
            const auto end = f.buffer.find("\r\n\r\n");
            if (end == std::string::npos) return;
            f.buffer.erase(0, end + 4);
            f.upgraded = true;
        }
        for (;;) {
            const auto& b = f.buffer;
            if (b.size() < 2) return;
            const int opcode = b[0] & 0x0f;
            const bool masked = b[1] & 0x80;
            uint64_t len = b[1] & 0x7f;
            size_t at = 2;
            const size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
            if (b.size() < at + extra) return;
            if (extra) {
                len = 0;
                for (size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(b[at + i]);
                at += extra;
            }
            const size_t maskAt = at;
            if (masked) at += 4;
            if (b.size() < at + len) return;
            std::string payload = b.substr(at, len);
            if (masked)
                for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= b[maskAt + i % 4];
            note(opcode, payload, direction);
            f.buffer.erase(0, at + len);
        }
    }
    void note(int opcode, const std::string& payload, const std::string& direction) {
        std::string line;
        if (opcode == 0x9 && !payload.empty()) line = direction + " control " + payload;
        else if (opcode == 0x8) {
            const int code = payload.size() >= 2
                                 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                                 : 0;
            line = direction + " close " + std::to_string(code) + " " + (payload.size() > 2 ? payload.substr(2) : "");
        } else {
            return;  // data, keepalive pings and pongs
        }
        std::lock_guard lk(mu_);
        record_ += line + "\n";
    }

    const std::string gatewayPort_;
    std::shared_ptr<net::Listener> listener_;
    std::thread accepting_;
    std::mutex mu_;
    std::set<net::ConnPtr> open_;
    std::vector<std::thread> copying_;
    std::string record_;
};

}  // namespace tq::test
