// Steps shared by the role-settings operations. Starting thread only.
#pragma once

#include <string>

#include "conf/config.h"
#include "conf/service_calls.h"
#include "conf/settings_map.h"

namespace tq::conf::roles {

[[noreturn]] void Fail(const std::string& message);
// Fails with a SettingFailure naming `setting` (a flag or a variable).
[[noreturn]] void FailAt(const std::string& message, const std::string& setting);
// The flag of a settings key, with its dash ("-hst").
std::string FlagOf(const SettingsMap& m, const std::string& key);

// The text of `key` parsed as an address; a parse failure names the flag.
util::Url URLSetting(const SettingsMap& m, const std::string& key, const std::string& text);
// The gateway address `text` of -hst: without "://" it fails saying what form
// is expected, otherwise as URLSetting.
util::Url GatewayURL(const SettingsMap& m, const std::string& text);

// Fails naming TQ_ROOT_CERT_FILE unless a trusted root is configured: roles
// that check certificates against it cannot work without one.
void RequireTrustedRoot(const std::string& mode);

// The text of `key`, or Fail(message) when it is empty.
std::string Required(const SettingsMap& m, const std::string& key, const char* message);
// The text of `key`, or Fail(message) when it is exactly "0", the unset
// default of the port settings.
std::string PortRequired(const SettingsMap& m, const std::string& key, const char* message);

// Fails unless the text of `key` is a port number, or with `list` a
// comma-separated list of them (blank items and spaces around an item
// allowed), naming the flag and the text. An empty text passes: whether the
// setting is required is its own check.
void CheckPorts(const SettingsMap& m, const std::string& key, bool list = false);

// -pbk: Fail(message) when empty; a certificate that does not load
// (base64, PEM, chain to the trusted root) fails naming the flag. The roles
// never read it again, so a wrong one would otherwise go unnoticed. The
// trusted root of `mode` is required first.
void CertificateRequired(const SettingsMap& m, const char* message, const std::string& mode);

// Fails with `message` unless the record plays `role`.
void ExpectRole(const Config& c, const char* role, const char* message);

// ReferenceID: "0", then CF_INSTANCE_INDEX, then INSTANCE_INDEX, the last
// non-empty one winning.
void SetReferenceID(Config& c);
// GatewayID and GatewayHost from the Cloud Foundry deployment when there is
// one, otherwise from the zone and -hst (Fail(noHostMessage) without it);
// then the ReferenceID.
void SetGatewayIdentity(Config& c, const SettingsMap& m, const char* noHostMessage);

// Asks the service for the first usage report and fails, naming the cause
// and the setting behind it, unless it is granted.
void RequireUsageGrant(const ConfigPtr& c);

// -dur must be a whole number; above 0 it needs the OAuth2 client and
// fetches the first token.
void RefreshSetup(const ConfigPtr& c, const SettingsMap& m);
// -cid and -csc must both be there.
void RequireClientCredentials(const Config& c);

}  // namespace tq::conf::roles
