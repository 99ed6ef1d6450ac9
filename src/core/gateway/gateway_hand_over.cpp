/*
 * Queues a client's messages while it has no server side, then moves its stream over to the server
 * connection in order. Messages collect in held_ until Pair sets server_; FlushHeld then takes the
 * queue out, writes it and raises flushed_, which releases a send or End waiting in awaitFlushed.
 * Later sends go straight through paired_ without the mutex.
 */
#include "core/gateway/gateway_hand_over.h"

#include "net/ws/frame.h"
#include "util/log.h"

namespace tq::core {

void SessionHandOver::SetPendingTimer(util::Timer t) {
    std::lock_guard lk(mu_);
    pending_ = std::move(t);
}

void SessionHandOver::forwarded() {
    {
        std::lock_guard lk(mu_);
        if (forwarded_) return;
        forwarded_ = true;
    }
    pending_.Cancel();
}

void SessionHandOver::send(std::string_view chunk, bool more) {
    if (!paired_) {
        {
            std::unique_lock lk(mu_);
            if (!server_) {
                // Once a message was refused, none after it may reach a
                // session: the server side would get the stream with a gap.
                if (overflowed_ || heldBytes_ + chunk.size() > HOLD_LIMIT) {
                    // A sum equal to the limit still fits: with 65,000 bytes held, a chunk of 536
                    // is queued and one of 537 is refused. Pair reads this flag too.
                    overflowed_ = true;
                    throw HoldOverflow("client (bind# " + bindId_ + ") sent more than " + std::to_string(HOLD_LIMIT) +
                                       " bytes before its session was paired.");
                }
                held_.emplace_back(chunk);
                heldBytes_ += chunk.size();
                return;
            }
            awaitFlushed(lk);
            paired_ = server_;
        }
        forwarded();
    }
    if (more) paired_->Conn->WriteMessageMore(net::ws::BinaryMessage, chunk);
    else paired_->Conn->WriteMessage(net::ws::BinaryMessage, chunk);
}

void SessionHandOver::Push() {
    if (paired_) paired_->Conn->Push();
}

bool SessionHandOver::Pair(const std::string& sessionId, const AgentPtr& server) {
    bool stopTimer = false;
    {
        std::lock_guard lk(mu_);
        if (end_.Taken() || server_ || overflowed_) return false;
        // Held messages are about to go out, so they count as forwarding here; with neither
        // condition the timer runs on until the first send after the pairing.
        stopTimer = unpairedOnly_ || !held_.empty();
        sessionId_ = sessionId;
        server_ = server;
    }
    if (stopTimer) forwarded();
    return true;
}

void SessionHandOver::FlushHeld() {
    std::deque<std::string> held;
    AgentPtr server;
    {
        std::lock_guard lk(mu_);
        // Nothing is added once the server side is published.
        held.swap(held_);
        heldBytes_ = 0;
        server = server_;
    }
    for (const auto& m : held) {
        try {
            server->Conn->WriteMessage(net::ws::BinaryMessage, m);
        } catch (const std::exception& e) {
            // One failed write must not leave the loop: without flushed_ set below, send and End
            // would wait for good.
            util::ErrLog(e);
        }
    }
    {
        std::lock_guard lk(mu_);
        flushed_ = true;
    }
    flushedCv_.notify_all();
}

void SessionHandOver::awaitFlushed(std::unique_lock<std::mutex>& lk) {
    flushedCv_.wait(lk, [&] { return flushed_; });
}

SessionHandOver::Session SessionHandOver::End() {
    std::unique_lock lk(mu_);
    // Taken under mu_, so a racing Pair has either published its server already, and End returns
    // it, or sees the end and returns false.
    end_.Take();
    // A paired session still gets what was held, before its server side is
    // ended or closed.
    if (server_) awaitFlushed(lk);
    held_.clear();
    return {sessionId_, server_};
}

std::string SessionHandOver::SessionId() {
    std::lock_guard lk(mu_);
    return sessionId_;
}

}  // namespace tq::core
