// GWServer: a gateway that opens the resource itself. The maps may be used
// from any thread; the other fields are set before Hire.
#pragma once

#include <memory>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/health_kinds.h"
#include "core/locker.h"
#include "core/session_entry.h"

namespace tq::core {

class GWServer : public AgentIntr {
public:
    GWServer(std::shared_ptr<conf::Config> conf, HealthCheckGWServerType api) : _conf(std::move(conf)), _api(std::move(api)) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }

    std::shared_ptr<conf::Config> _conf;
    Locker<GWServerSession> _session;  // session id -> resource stream and client connection
    Locker<AgentPtr> _client_pool;     // bind id -> client connection
    HealthCheckGWServerType _api;
};

}  // namespace tq::core
