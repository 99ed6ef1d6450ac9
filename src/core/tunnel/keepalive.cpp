// Tasks: the keepalive's ping, a repeating timer entry run as a task of the
// connection's group. It shares the agent record with the connection's
// reader (the pong handler runs there and writes LastPong) and with whoever
// holds the handle.
#include "core/tunnel/keepalive.h"

#include "net/ws/frame.h"
#include "util/log.h"

namespace tq::core {

namespace {

void installPongHandler(const AgentPtr& agent) {
    std::weak_ptr<Agent> weak = agent;  // the handler lives on the agent's own connection
    agent->Conn->SetPongHandler([weak](const std::string&) {
        util::DbgLog("receive pong. reset the ping timeout.");
        auto a = weak.lock();
        if (!a) return;
        a->Conn->SetReadDeadline(net::Clock::now() + PONG_TIMEOUT);
        a->LastPong.Store(std::chrono::system_clock::now());
    });
}

}  // namespace

void KeepAliveHandle::Stop() const {
    if (state_ && state_->Timer().Cancel()) util::DbgLog("keepalive terminated for agent#", state_->id, "type:", state_->type);
}

KeepAliveHandle KeepAlive(const AgentPtr& agent, util::TaskGroup& group, std::chrono::milliseconds period) {
    auto state = std::make_shared<KeepAliveHandle::State>();
    state->id = agent->Options->Id;
    state->type = agent->Options->ClientType;
    // Installed before the first ping, so no pong that arrives early is missed.
    installPongHandler(agent);
    // The entry holds the state until it ends; the agent only while it lives.
    std::weak_ptr<Agent> weakAgent = agent;
    auto timer = util::Every(group, period, "KeepAlive", [weakAgent, s = state] {
        auto a = weakAgent.lock();
        if (!a) {
            s->Timer().Cancel();
            return;
        }
        try {
            a->Conn->WriteMessage(net::ws::PingMessage, "");
        } catch (const std::exception& e) {
            util::DbgLog("error sending KeepAlive frame with agent#", s->id, "type:", s->type, "err:", e);
            a->Conn->Close();
            s->Timer().Cancel();
            return;
        }
        util::DbgLog("keepalive sent for agent#", s->id, "type:", s->type);
    });
    {
        std::lock_guard lk(state->mu);
        state->timer = timer;
    }
    return KeepAliveHandle(state);
}

}  // namespace tq::core
