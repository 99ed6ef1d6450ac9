// Dialled agent connections that record what arrives on them, and a
// bounded wait for a condition. The test thread drives; each Peer has one
// reader thread of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "conf/config.h"
#include "core/tunnel/control_message.h"
#include "core/tunnel/upgrade_headers.h"
#include "net/ws/dialer.h"
#include "net/ws/conn.h"
#include "net/ws/error.h"
#include "net/ws/frame.h"

namespace tq::core::test {

inline constexpr auto kWait = std::chrono::seconds(10);  // bound of every wait; never reached when all is well

// Waits until `cond` holds, at most kWait.
inline bool Eventually(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + kWait;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Texts arriving from one thread, taken by another.
class Mailbox {
public:
    void Put(std::string s) {
        std::lock_guard lk(mu_);
        q_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::optional<std::string> Take() {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, kWait, [&] { return !q_.empty(); })) return std::nullopt;
        auto s = std::move(q_.front());
        q_.pop_front();
        return s;
    }
    size_t Size() {
        std::lock_guard lk(mu_);
        return q_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> q_;
};

// One dialled agent connection. Control messages and data messages are
// collected on separate mailboxes; the agent, like ours, sends no pongs.
class Peer {
public:
    explicit Peer(std::shared_ptr<net::ws::Conn> c) : conn(std::move(c)) {
        conn->SetPingHandler([this](const std::string& p) {
            if (!p.empty()) control.Put(p);
        });
        reader_ = std::thread([this] {
            std::optional<int> closeCode;
            try {
                for (;;) data.Put(conn->ReadMessage().second);
            } catch (const net::ws::CloseError& e) {
                closeCode = e.code();
            } catch (...) {
            }
            std::lock_guard lk(mu_);
            closeCode_ = closeCode;
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~Peer() {
        conn->Close();
        reader_.join();
    }
    ControlMessage NextControl() {
        auto p = control.Take();
        if (!p) ADD_FAILURE() << "no control message arrived";
        return p ? DecodeControlMessage(*p) : ControlMessage{};
    }
    void SendControl(const std::string& text) { conn->WriteMessage(net::ws::PingMessage, text); }
    void Send(const std::string& bytes) { conn->WriteMessage(net::ws::BinaryMessage, bytes); }
    // True once the gateway has closed the connection (or it failed).
    bool WaitEnded() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kWait, [&] { return ended_; });
    }
    bool Ended() {
        std::lock_guard lk(mu_);
        return ended_;
    }
    // The code of the close frame that ended the connection; none when it
    // ended without one.
    std::optional<int> CloseCode() {
        std::lock_guard lk(mu_);
        return closeCode_;
    }
    // Ends the connection normally: a close frame (1000), then the close.
    void EndNormally() {
        const std::string payload{char(net::ws::CloseNormalClosure >> 8), char(net::ws::CloseNormalClosure & 0xff)};
        conn->WriteControl(net::ws::CloseMessage, payload, net::Clock::now() + std::chrono::seconds(1));
        WaitEnded();
        conn->Close();
    }

    std::shared_ptr<net::ws::Conn> conn;
    Mailbox control;
    Mailbox data;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::optional<int> closeCode_;
    std::thread reader_;
};

// The "ko-options" settings of an agent's connection of type `op` to the
// gateway at `url`, from 127.0.0.1.
inline conf::Config AgentOptions(const std::string& url, const std::string& type, const std::string& id,
                                 const std::string& token, const std::string& op = OP_TCP) {
    conf::Config c;
    c.GatewayHost = util::Url::Parse(url);
    c.ClientType = type;
    c.Id = id;
    c.SetOAuthToken(token);
    c.OperationType = op;
    c.Ip = std::vector<std::string>{"127.0.0.1"};
    return c;
}

// Dials an agent connection with the settings in "ko-options"; throws the
// handshake failure when refused.
inline std::unique_ptr<Peer> DialAgent(const std::string& url, const conf::Config& c,
                                       const net::ws::Dialer& dialer = net::ws::Dialer()) {
    net::Header h;
    h.set(HEADER_KO_OPTIONS, KoOptions(c));
    return std::make_unique<Peer>(dialer.Dial(url, h).first);
}

// A loopback port that was free a moment ago. It is taken below the
// kernel's ephemeral range (32768 and up): there a connection dialled
// anywhere on the machine could take it before the test's process binds it.
// Successive calls walk on from an offset of the process id, so parallel
// test programs rarely try the same port.
inline std::string FreePort() {
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
    for (int tries = 0; tries < 12000; ++tries) {
        const unsigned port = 20000 + next.fetch_add(1) % 12000;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return std::to_string(port);
    }
    ADD_FAILURE() << "no free port below 32000";
    return "0";
}

}  // namespace tq::core::test
