#include "main/agent_ops.h"

#include <functional>
#include <map>
#include <stdexcept>

#include "conf/init.h"
#include "conf/role_settings.h"
#include "util/panic.h"

namespace tq::main {

namespace {

using RoleSettings = std::function<void(const conf::ConfigPtr&, const conf::SettingsMap&)>;
using RoleMaker = std::function<std::shared_ptr<core::AgentIntr>(std::shared_ptr<conf::Config>)>;

struct Role {
    RoleSettings settings;
    RoleMaker make;
};

RoleMaker notBuilt(const std::string& type) {
    return [type](std::shared_ptr<conf::Config>) -> std::shared_ptr<core::AgentIntr> {
        throw std::runtime_error(type + " role is not available in this build.");
    };
}

const std::map<std::string, Role>& roles() {
    static const std::map<std::string, Role> table = {
        {"client", Role{RoleSettings(conf::InitClientConfig), notBuilt("client")}},
        {"server", Role{RoleSettings(conf::InitServerConfig), notBuilt("server")}},
        {"gateway", Role{RoleSettings(conf::InitGatewayConfig), notBuilt("gateway")}},
        {"gw:client", Role{RoleSettings(conf::InitGWClientConfig), notBuilt("gw:client")}},
        {"gw:server", Role{RoleSettings(conf::InitGWServerConfig), notBuilt("gw:server")}},
    };
    return table;
}

}  // namespace

AgentOps NewAgentOps(const conf::SettingsMap& m) {
    auto config = conf::Init(m);
    auto role = roles().find(config->ClientType);
    if (role == roles().end()) throw std::runtime_error("Unknown agent mode.");
    role->second.settings(config, m);
    if (!config->IsValidSettings()) throw std::runtime_error("role settings were not accepted.");
    return AgentOps(role->second.make(config));
}

void AgentOps::Start() {
    try {
        Agent->Hire();
        throw std::runtime_error("the run loop is not available in this build.");
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Start");
    }
}

void AgentOps::Stop() {
    try {
        Agent->Fire();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Stop");
    }
}

}  // namespace tq::main
