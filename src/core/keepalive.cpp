// Tasks: one keepalive task per connection. It shares the agent record with
// the connection's reader (the pong handler runs there and writes LastPong)
// and with whoever holds the stop queue.
#include "core/keepalive.h"

#include "net/ws/frame.h"
#include "util/log.h"
#include "util/spawn.h"

namespace tq::core {

namespace {

void installPongHandler(const AgentPtr& agent) {
    std::weak_ptr<Agent> weak = agent;  // the handler lives on the agent's own connection
    agent->Conn->SetPongHandler([weak](const std::string&) {
        util::DbgLog("receive pong. reset the ping timeout.");
        auto a = weak.lock();
        if (!a) return;
        auto now = std::chrono::system_clock::now();
        a->Conn->SetReadDeadline(now + PONG_TIMEOUT);
        a->LastPong.Store(now);
    });
}

void keepAliveLoop(const AgentPtr& agent, const StopQueue& stop, std::chrono::milliseconds period) {
    const std::string& id = agent->Options->Id;
    const std::string& type = agent->Options->ClientType;
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        auto v = stop->recvFor(next - std::chrono::steady_clock::now());
        if (v || stop->closed()) {
            util::DbgLog("keepalive terminated for agent#", id, "type:", type);
            return;
        }
        auto now = std::chrono::steady_clock::now();
        if (now < next) continue;
        next += period;
        if (next <= now) next = now + period;  // late ticks are dropped, not queued
        try {
            agent->Conn->WriteMessage(net::ws::PingMessage, "");
        } catch (const std::exception& e) {
            util::DbgLog("error sending KeepAlive frame with agent#", id, "type:", type, "err:", e);
            agent->Conn->Close();
            return;
        }
        util::DbgLog("keepalive sent for agent#", id, "type:", type);
    }
}

}  // namespace

StopQueue KeepAlive(const AgentPtr& agent, std::chrono::milliseconds period) {
    auto stop = std::make_shared<util::Chan<bool>>();
    // Installed before the task starts, so no pong that arrives early is missed.
    installPongHandler(agent);
    util::spawn("KeepAlive", [agent, stop, period] { keepAliveLoop(agent, stop, period); });
    return stop;
}

}  // namespace tq::core
