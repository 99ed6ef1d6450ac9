// SessionHandOver: the sink of a client connection's relay direction and the
// point where the session is handed to it. Until the admission of the
// server's data connection pairs the session, the client's messages are held
// in order (at most HOLD_LIMIT bytes; a client that sends more is cut and
// takes no session, so no server side gets its stream with a gap). The
// pairing only publishes the server side; the server reader's task then
// writes the held messages (after b5 has told the server agent to read), and
// the client's messages after them wait until it has, so none falls between
// or overtakes. The client's reading task calls Write and End, the admission
// calls Pair, the server reader FlushHeld; they meet under one mutex, which
// no write to a connection holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "core/tunnel/agent.h"
#include "core/tunnel/relay.h"
#include "util/first_end.h"
#include "util/timers.h"

namespace tq::core {

inline constexpr size_t HOLD_LIMIT = 64 * 1024;

// More than HOLD_LIMIT bytes arrived before the pairing.
class HoldOverflow : public RelayRefusal {
public:
    using RelayRefusal::RelayRefusal;
};

class SessionHandOver : public RelaySink {
public:
    // The pending timer of the client; cancelled once a message is
    // forwarded, and with `unpairedOnly` once the session is paired.
    SessionHandOver(std::string bindId, bool unpairedOnly) : bindId_(std::move(bindId)), unpairedOnly_(unpairedOnly) {}
    void SetPendingTimer(util::Timer t);
    void StopPendingTimer() { pending_.Cancel(); }

    // Holds the message until the pairing, or (once the held ones are
    // written) writes it to the server side. Throws HoldOverflow (for this
    // message and every later one before a pairing, which then never
    // comes), or the write's failure.
    void Write(std::string_view chunk) override { send(chunk, false); }
    void WriteMore(std::string_view chunk) override { send(chunk, true); }
    void Push() override;

    // Publishes `server` as the session's server side; writes nothing.
    // False when the reader has ended, the client is paired already or the
    // hold overflowed: it takes no session then.
    bool Pair(const std::string& sessionId, const AgentPtr& server);
    // Writes the messages held before the pairing to the server side (a
    // failed write is logged), then lets the client's later ones through.
    // Once, by the server reader's task, before it relays.
    void FlushHeld();

    struct Session {
        std::string sessionId;  // "" when never paired
        AgentPtr server;
    };
    // The reader has ended: no pairing after this. The session it had, once
    // its held messages are written.
    Session End();
    std::string SessionId();

private:
    void send(std::string_view chunk, bool more);
    void forwarded();
    // Waits until the held messages of a paired session are written.
    void awaitFlushed(std::unique_lock<std::mutex>& lk);

    const std::string bindId_;
    const bool unpairedOnly_;
    std::mutex mu_;
    std::condition_variable flushedCv_;
    std::string sessionId_;
    AgentPtr server_;
    std::deque<std::string> held_;
    size_t heldBytes_ = 0;
    util::FirstEnd end_;  // the reader's end; decided under mu_ as well
    bool flushed_ = false;  // the held messages are written
    bool overflowed_ = false;  // a message found the hold full: no pairing
    bool forwarded_ = false;  // the pending timer is stopped
    util::Timer pending_;
    // The reader's own copy of server_ once it saw the pairing, so that
    // later messages take no lock.
    AgentPtr paired_;
};

}  // namespace tq::core
