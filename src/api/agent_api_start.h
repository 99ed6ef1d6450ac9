// The API mode's start (-api): the API front end on -apt and the OAuth2
// provider beside it on -apt + 1, each with a route table of its own, until
// the process is interrupted. Called on the main thread.
#pragma once

#include <memory>

#include "api/agent_api_mode.h"
#include "api/agent_api_ops.h"
#include "conf/settings_map.h"

namespace tq::api {

struct AgentAPISettings {
    std::string Port;         // -apt
    std::string Certificate;  // -pbk, base64
    std::string PrivateKey;   // -pks, base64
    std::string OAuth2URL;    // -oa2
    std::string Proxy;        // -pxy
    std::string App;          // -app
    bool TLS = false;         // -tls
};
AgentAPISettings AgentAPISettingsFrom(const conf::SettingsMap& m);

// Checks the settings, loads the key pair and finds the page's folder;
// throws "missing certificate.", "missing OAuth2 provider URL.", "missing
// private key.", the key-pair or the proxy failure unchanged, or that no
// folder holds the page.
std::shared_ptr<APIMode> StartAgentAPI(std::shared_ptr<AgentAPI> ops, const AgentAPISettings& s);

// -apt as a decimal number; throws "initiate Agent API failed due to the
// error:" + the reason.
int APIPort(const std::string& text);

// -api: starts the API and the provider and serves until SIGINT or SIGTERM;
// then every operation is fired and the call returns (status 0). Failures of
// the checks reach the caller; failures of the start are logged and end the
// process with status 1.
void InitAgentAPI(const conf::SettingsMap& m, OperationMaker maker);

}  // namespace tq::api
