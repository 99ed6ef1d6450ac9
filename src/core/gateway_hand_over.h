// SessionHandOver: the sink of a client connection's relay direction and the
// point where the session is handed to it. Until the admission of the
// server's data connection pairs the session, the client's messages are held
// in order (at most HOLD_LIMIT bytes); the pairing writes them to the server
// side and publishes it, after which each message goes straight there, so no
// message falls between the two. The client's reading task calls Write and
// End, the admission calls Pair; the two meet under one mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/agent.h"
#include "core/relay.h"
#include "util/timers.h"

namespace tq::core {

inline constexpr size_t HOLD_LIMIT = 64 * 1024;

// More than HOLD_LIMIT bytes arrived before the pairing.
class HoldOverflow : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SessionHandOver : public RelaySink {
public:
    // The pending timer of the client; cancelled once a message is
    // forwarded, and with `unpairedOnly` once the session is paired.
    SessionHandOver(std::string bindId, bool unpairedOnly) : bindId_(std::move(bindId)), unpairedOnly_(unpairedOnly) {}
    void SetPendingTimer(util::Timer t);
    void StopPendingTimer() { pending_.Cancel(); }

    // Holds the message until the pairing, or writes it to the server side.
    // Throws HoldOverflow, or the write's failure.
    void Write(std::string_view chunk) override { send(chunk, false); }
    void WriteMore(std::string_view chunk) override { send(chunk, true); }
    void Push() override;

    // Writes the held messages to `server` (a failed write is logged) and
    // publishes it. False when the reader has ended or the client is paired
    // already: it takes no session then.
    bool Pair(const std::string& sessionId, const AgentPtr& server);

    struct Session {
        std::string sessionId;  // "" when never paired
        AgentPtr server;
    };
    // The reader has ended: no pairing after this. The session it had.
    Session End();
    std::string SessionId();

private:
    void send(std::string_view chunk, bool more);
    void forwarded();

    const std::string bindId_;
    const bool unpairedOnly_;
    std::mutex mu_;
    std::string sessionId_;
    AgentPtr server_;
    std::deque<std::string> held_;
    size_t heldBytes_ = 0;
    bool ended_ = false;
    bool forwarded_ = false;  // the pending timer is stopped
    util::Timer pending_;
    // The reader's own copy of server_ once it saw the pairing, so that
    // later messages take no lock.
    AgentPtr paired_;
};

}  // namespace tq::core
