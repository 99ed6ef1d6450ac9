// Gateway: the relay between client agents and server agents. The maps may
// be used from any thread; the other fields are set before Hire.
#pragma once

#include <memory>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/health_kinds.h"
#include "core/locker.h"
#include "core/session_entry.h"

namespace tq::core {

class Gateway : public AgentIntr {
public:
    Gateway(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api) : _conf(std::move(conf)), _api(std::move(api)) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }

    std::shared_ptr<conf::Config> _conf;
    Locker<GatewaySession> _session;   // session id -> both ends
    Locker<AgentPtr> _adm_conn;        // super key -> super connection
    Locker<AgentPtr> _client_pool;     // bind id -> client connection
    HealthCheckGwyType _api;
};

}  // namespace tq::core
