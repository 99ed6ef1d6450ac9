// GWClient: a gateway that accepts the application connections itself. The
// maps may be used from any thread; the other fields are set before Hire.
#pragma once

#include <memory>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/health_kinds.h"
#include "core/locker.h"
#include "core/session_entry.h"

namespace tq::core {

class GWClient : public AgentIntr {
public:
    GWClient(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api) : _conf(std::move(conf)), _api(std::move(api)) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }

    std::shared_ptr<conf::Config> _conf;
    Locker<GWClientSession> _session;  // session id -> data connection and local connection
    Locker<AgentPtr> _adm_conn;        // super key -> super connection
    Locker<FuseAgentPtr> _client_pool; // bind id -> local application connection
    HealthCheckGwyType _api;
};

}  // namespace tq::core
