// Role settings of the client and server agents.
#include "conf/role_settings.h"
#include "conf/role_settings_steps.h"

namespace tq::conf {
using namespace roles;

// The record is marked invalid first and valid only on the last line, so a throw from any step
// between leaves it marked invalid even if some fields are already filled.
void InitClientConfig(const ConfigPtr& conf, const SettingsMap& m) {
    Config& c = *conf;
    c.SetValidSettings(false);
    ExpectRole(c, "client", "ambiguous agent mode.");
    if (GetBool(m, "_vn")) {
        c.VLAN = true;
        // PortRequired turns away only the exact text "0", the unset default; CheckPorts then
        // judges each item of the list, so "22,70000" fails on its second item.
        c.ResourcePorts = PortRequired(m, "_rp", "VLAN Resource Port list is required.");
        CheckPorts(m, "_rp", true);
    }
    c.GroupID = Required(m, "_gp", "group id is required in client mode.");
    c.GatewayHost = GatewayURL(m, Required(m, "_gh", "gateway info is required."));
    c.Id = Required(m, "_id", "agent id is required.");
    c.LocalPort = Required(m, "_lp", "Local port is not present.");
    CheckPorts(m, "_lp");
    CheckPorts(m, "_hc");
    if (auto v = GetText(m, "_hc"); !v.empty()) c.HealthPort = v;
    c.TargetServerId = Required(m, "_ts", "Target Server Id is required.");
    if (auto v = GetText(m, "_ci"); !v.empty()) c.ClientId = v;
    if (auto v = GetText(m, "_cs"); !v.empty()) c.ClientSecret = v;
    CertificateRequired(m, "certificate is required in client mode.", "client");
    // The result is dropped on purpose: this only proves that the setting is present. Nothing is
    // copied to the record here.
    Required(m, "_ps", "missing private key in client mode.");
    // Must follow the copying of ClientId and ClientSecret, because RefreshSetup looks for them in
    // the record and not in the map. With a positive duration it blocks until the first token
    // arrives or the wait ends.
    RefreshSetup(conf, m);
    if (auto v = GetText(m, "_fu"); !v.empty()) c.FileToUpload = v;
    if (auto v = GetText(m, "_fd"); !v.empty()) c.FileToDownload = v;
    // RefreshSetup asks for the credentials only when refresh is on; health authentication needs
    // them even with a duration of 0.
    if (c.HealthAuth) RequireClientCredentials(c);
    c.SetValidSettings(true);
}

// Follows the same invalid-then-valid bracket as InitClientConfig, but also needs a zone and sets
// ReferenceID from the environment.
void InitServerConfig(const ConfigPtr& conf, const SettingsMap& m) {
    Config& c = *conf;
    c.SetValidSettings(false);
    ExpectRole(c, "server", "ambiguous agent mode.");
    SetReferenceID(c);
    CheckPorts(m, "_hc");
    if (auto v = GetText(m, "_hc"); !v.empty()) c.HealthPort = v;
    c.GatewayHost = GatewayURL(m, Required(m, "_gh", "Gateway info is required."));
    c.GroupID = Required(m, "_gp", "group id is required in server mode.");
    c.Id = Required(m, "_id", "agent id is required.");
    c.Zone = Required(m, "_zn", "Zone Id's required in the server mode.");
    CertificateRequired(m, "certificate is required in server mode.", "server");
    Required(m, "_ps", "missing private key in server mode.");
    // The reverse of the client: here the VLAN flag removes the need for a resource host and port,
    // while in the client it adds the need for a port list.
    if (GetBool(m, "_vn")) {
        c.VLAN = true;
    } else {
        c.ResourceHost = Required(m, "_rh", "Resource Host is required.");
        c.ResourcePorts = PortRequired(m, "_rp", "Resource Port is required.");
        CheckPorts(m, "_rp");
    }
    // Optional in this role, so an absent service address leaves the record's ServiceURL as it
    // was; a present one must still parse.
    if (auto v = GetText(m, "_sh"); !v.empty()) c.ServiceURL = URLSetting(m, "_sh", v);
    if (auto v = GetText(m, "_ci"); !v.empty()) c.ClientId = v;
    if (auto v = GetText(m, "_cs"); !v.empty()) c.ClientSecret = v;
    RefreshSetup(conf, m);
    c.SetValidSettings(true);
}

}  // namespace tq::conf
