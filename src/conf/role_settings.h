// Role settings: complete the settings record for the role it names and
// decide whether that role may start. Each operation runs on the starting
// thread, before any task of the role exists; each throws
// std::runtime_error carrying the fixed text of the first missing setting.
// The private key's passphrase is no setting: it comes from the cache or the
// terminal when the key is loaded.
#pragma once

#include "conf/config.h"
#include "conf/service_calls.h"
#include "conf/settings_map.h"

namespace tq::conf {

void InitClientConfig(const ConfigPtr& c, const SettingsMap& m);
void InitServerConfig(const ConfigPtr& c, const SettingsMap& m);
void InitGatewayConfig(const ConfigPtr& c, const SettingsMap& m);
void InitGWClientConfig(const ConfigPtr& c, const SettingsMap& m);
void InitGWServerConfig(const ConfigPtr& c, const SettingsMap& m);

// The first token fetch of the client and server agents, for a refresh
// period given in seconds; fails when no token arrives within the
// service-call bound.
void AutoRefresh(const ConfigPtr& c, const SettingsMap& m);

// The log line of a refreshed token: its lifetime and the refresh period,
// both in whole minutes.
std::string TokenRefreshedText(int64_t expiresInSeconds, int64_t durationSeconds);

// A usage report's verdict ("TQ_GRANT" when accepted), waited for within
// `bound` and never longer than the service-call bound; "TQ_UNAUTH" when
// none came. A report still on its way takes a granted figure off the
// counter itself.
std::string AwaitUsageReport(const ConfigPtr& c, std::chrono::milliseconds bound = AnswerBound());

}  // namespace tq::conf
