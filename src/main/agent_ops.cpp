/*
 * Turns a settings map into an agent role and runs it. NewAgentOps builds the settings record,
 * finds the role by the record's ClientType, applies that role's own settings and wraps the object
 * made from the result. Start hires that object and then enters the run loop with it, while Stop
 * fires the same object. NewAgentOps lets its exceptions reach the caller; Start and Stop catch
 * theirs and hand them to PanicRecovery.
 */
#include "main/agent_ops.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "api/health.h"
#include "conf/init.h"
#include "conf/role_settings.h"
#include "conf/setting_failure.h"
#include "core/client_agent/client_agent.h"
#include "core/gateway/gateway.h"
#include "core/gw_client/gw_client.h"
#include "core/gw_server/gw_server.h"
#include "core/run/operation.h"
#include "core/server_agent/server_agent.h"
#include "main/cli_flags.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::main {

namespace {

using RoleSettings = std::function<void(const conf::ConfigPtr&, const conf::SettingsMap&)>;
using RoleMaker = std::function<std::shared_ptr<core::AgentIntr>(std::shared_ptr<conf::Config>)>;

struct Role {
    RoleSettings settings;
    RoleMaker make;
};

// The role record with its health function. A record whose Hire and Fire
// are not written yet cannot be made; its start fails with a clear message.
template <typename R, typename Api>
RoleMaker roleOf(Api api) {
    return [api](std::shared_ptr<conf::Config> c) -> std::shared_ptr<core::AgentIntr> {
        // The branch is chosen while compiling: for an abstract R the make_shared call is dropped,
        // since instantiating it would not compile. A role that still lacks overrides can
        // therefore stay in the table and fail only when it is made.
        if constexpr (std::is_abstract_v<R>)
            throw std::runtime_error(c->ClientType + " role is not available in this build.");
        else
            return std::make_shared<R>(std::move(c), api);
    };
}

const std::map<std::string, Role>& roles() {
    static const std::map<std::string, Role> table = {
        {"client",
         Role{RoleSettings(conf::InitClientConfig), roleOf<core::Client>(core::HealthCheckType(api::HealthCheck))}},
        {"server",
         Role{RoleSettings(conf::InitServerConfig), roleOf<core::Server>(core::HealthCheckSrvType(api::HealthCheckSrv))}},
        {"gateway",
         Role{RoleSettings(conf::InitGatewayConfig), roleOf<core::Gateway>(core::HealthCheckGwyType(api::HealthCheckGwy))}},
        {"gw:client",
         Role{RoleSettings(conf::InitGWClientConfig), roleOf<core::GWClient>(core::HealthCheckGwyType(api::HealthCheckGwy))}},
        {"gw:server",
         Role{RoleSettings(conf::InitGWServerConfig), roleOf<core::GWServer>(core::HealthCheckGWServerType(api::HealthCheckGWServer))}},
    };
    return table;
}

}  // namespace

AgentOps NewAgentOps(const conf::SettingsMap& m) {
    auto config = conf::Init(m);
    CheckSettingTypes(m);
    auto role = roles().find(config->ClientType);
    if (role == roles().end()) {
        // Each name is followed by a comma and a space, so the text can run on into "watcher":
        // client, gateway, gw:client, gw:server, server, watcher.
        std::string modes;
        for (const auto& [name, _] : roles()) modes += name + ", ";
        throw conf::SettingFailure("Unknown agent mode.", "-mod \"" + config->ClientType + "\"",
                                   "the valid modes are " + modes + "watcher (-api and -oau start the API mode and "
                                   "the OAuth2 provider)");
    }
    // The role's settings are applied before the validity check and before make, which is handed
    // this same record.
    role->second.settings(config, m);
    if (!config->IsValidSettings()) throw std::runtime_error("role settings were not accepted.");
    return AgentOps(role->second.make(config));
}

void AgentOps::Start() {
    try {
        try {
            Agent->Hire();
        } catch (const core::StartFailure& f) {
            // Logged by Hire; a process of one role that cannot serve ends.
            if (!f.Setting().empty()) util::StderrLine(conf::SettingAtFault(f.Setting()));
            util::Exit(1);
        }
        // Outside the inner try, so only a StartFailure from Hire takes the exit above; one thrown
        // by the run loop goes to PanicRecovery like other exceptions.
        core::Operation(Agent);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Start");
    }
}

void AgentOps::Stop(const core::FireDeadline& deadline) {
    try {
        Agent->Fire(deadline);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Stop");
    }
}

}  // namespace tq::main
