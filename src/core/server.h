// Server: the agent beside the resource, holding a super connection to every
// gateway instance. The maps may be used from any thread; the other fields
// are set before Hire.
#pragma once

#include <memory>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/health_kinds.h"
#include "core/locker.h"
#include "core/session_entry.h"

namespace tq::core {

class Server : public AgentIntr {
public:
    Server(std::shared_ptr<conf::Config> conf, HealthCheckSrvType api) : _conf(std::move(conf)), _api(std::move(api)) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }

    Locker<ServerSession> _session;        // session id -> resource and data connection
    std::shared_ptr<conf::Config> _conf;
    Locker<ServerPoolEntry> _poolLocker;   // bind id -> data connection awaiting its b5
    sLocker _super_list;                   // gateway key -> super connection, and when it was made
    gLocker _gateway_list;                 // gateway key -> known gateway instance
    eLocker _err_list;                     // gateway key -> failed super-connection dials
    HealthCheckSrvType _api;
};

}  // namespace tq::core
