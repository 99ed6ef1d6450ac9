// The unit tests' narrow view into a server agent: what its maps hold, a
// pool entry filed as a b4's dial files it, and the bounds of its timers.
// Used by the test thread while the agent's tasks run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/server_agent/server_agent.h"

namespace tq::core::test {

struct ServerAgentProbe {
    Server& s;

    bool HasSuper(const std::string& key) const { return s._super_list.Get(key).has_value(); }
    size_t Supers() const { return s._super_list.Len(); }
    bool SuperTimeKept(const std::string& key) const { return s._super_list.Established(key).has_value(); }

    std::optional<ServerPoolEntry> Pooled(const std::string& bindId) const { return s._poolLocker.Get(bindId); }
    void File(ServerPoolEntry entry) { s.filePoolEntry(std::move(entry)); }

    bool HasSession(const std::string& sessionId) const { return s._session.Has(sessionId); }
    size_t Sessions() const { return s._session.Len(); }

    std::optional<schema::GatewayInfo> Listed(const std::string& key) const { return s._gateway_list.Get(key); }
    size_t ListedCount() const { return s._gateway_list.Len(); }
    void List(const std::string& key, const schema::GatewayInfo& info) { s._gateway_list.Set(key, info); }
    std::optional<int64_t> FailedDials(const std::string& key) const { return s._err_list.Get(key); }

    size_t Running() const { return s.tasks_->Running(); }
    void SetPoolWaitBound(std::chrono::milliseconds bound) { s.poolWaitBound_ = bound; }
};

}  // namespace tq::core::test
