// The provider's start: alone with -oau, or beside the API mode on its
// port + 1 in the same process. Called on the starting thread.
#pragma once

#include <memory>
#include <string>

#include "api/oauth2_mode.h"
#include "conf/settings_map.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "util/tasks.h"

namespace tq::api {

struct OAuth2Settings {
    std::string Port;         // -apt (the API mode passes its own + 1)
    std::string Certificate;  // -pbk, base64
    std::string PrivateKey;   // -pks, base64
    std::string TLSKeyFile;   // -tlp
    std::string TLSCertFile;  // -tlb
    std::string Assets;       // the login page's folder; empty: FindOAuth2Assets()
};

// The folder of the login page (FindAssetFolder of OAUTH2_ASSETS); throws
// when none holds it.
std::string FindOAuth2Assets();
OAuth2Settings OAuth2SettingsFrom(const conf::SettingsMap& m);

struct OAuth2StartOptions {
    NowFn Now = Clock::now;
    ThrottlePolicy Throttle;
    net::ServeMux* Routes = nullptr;  // null: the process-wide route table
};

// Checks the settings, loads the key pair (the passphrase from its cache
// or the prompt) and finds the login page. Throws "missing public cert.",
// "missing private key.", the load failure unchanged, or that no folder
// holds the login page.
std::shared_ptr<OAuth2Mode> NewOAuth2Mode(const OAuth2Settings& s, const OAuth2StartOptions& o = {});

// NewOAuth2Mode, then its Start: the listener serves in a task of `tasks`
// until the returned server is stopped. The API mode calls
//   auto s = OAuth2SettingsFrom(cfm); s.Port = std::to_string(port + 1);
//   auto provider = StartOAuth2(s, *group);
// and stops it with provider->stop() before joining its group.
std::shared_ptr<net::HttpServer> StartOAuth2(const OAuth2Settings& s, util::TaskGroup& tasks,
                                             const OAuth2StartOptions& o = {});

// -oau alone: starts the provider and serves until SIGINT or SIGTERM, then
// logs "system interrupted." and returns (the process ends with status 0).
// Failures of the checks reach the caller; failures of the start are logged
// and end the process with status 1.
void InitOAuth2(const conf::SettingsMap& m);

}  // namespace tq::api
