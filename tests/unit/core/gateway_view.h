// The narrow view tests take of a gateway's private state: its maps, its
// timer lengths, its route table and its tasks. The test thread uses it.
#pragma once

#include <chrono>
#include <string>

#include "core/gateway/gateway.h"
#include "frame_view.h"

namespace tq::core::test {

struct GatewayView {
    Gateway& gw;

    Locker<GatewaySession>& Sessions() const { return gw._session; }
    Locker<AgentPtr>& Supers() const { return gw._adm_conn; }
    Locker<AgentPtr>& Clients() const { return gw._client_pool; }
    conf::Config& Settings() const { return *gw._conf; }
    // The super connection filed for that server agent instance.
    AgentPtr Super(const std::string& id, const std::string& ref, const std::string& group) const {
        return gw._adm_conn.Get(SuperKey{id, ref, group}.MapKey()).value_or(nullptr);
    }
    // Files a super connection as its admission would.
    void AddSuper(const AgentPtr& a) const { gw._adm_conn.Set(SuperKeyOf(*a->Options).MapKey(), a); }

    void SetPendingTimeout(std::chrono::milliseconds d) const { gw.pendingClientTimeout_ = d; }
    void SetUnusedConnLinger(std::chrono::milliseconds d) const { FrameView{gw.frame_}.SetLinger(d); }
    void SetPendingUnpairedOnly(bool on) const { gw.pendingUnpairedOnly_ = on; }

    bool Routed(const std::string& pattern) const { return FrameView{gw.frame_}.Routed(pattern); }
    size_t Tasks() const { return gw.tasks_->Running(); }
};

}  // namespace tq::core::test
