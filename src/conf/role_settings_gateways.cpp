// Role settings of the gateway and of the gateways with a built-in client
// or server.
#include "conf/role_settings.h"
#include "conf/role_settings_steps.h"
#include "util/log.h"

namespace tq::conf {
using namespace roles;

// Collects the required texts in locals first, so a missing one fails before Zone, ServiceURL or
// LocalPort is touched. The later steps do write to the record before they can fail, which is why
// validity is granted only at the end.
void InitGatewayConfig(const ConfigPtr& conf, const SettingsMap& m) {
    Config& c = *conf;
    c.SetValidSettings(false);
    ExpectRole(c, "gateway", "ambiguous agent mode.");
    auto zone = Required(m, "_zn", "Zone Id's required in the gateway mode.");
    auto service = Required(m, "_sh", "Service URL's required in the gateway mode.");
    auto port = Required(m, "_lp", "Local port is not present.");
    CheckPorts(m, "_lp");
    // Optional for the plain gateway: an empty text passes the check and is stored as an empty
    // FuseModePort. The two built-in roles refuse the default "0" here.
    CheckPorts(m, "_gt");
    c.Zone = zone;
    c.ServiceURL = URLSetting(m, "_sh", service);
    c.LocalPort = port;
    c.FuseModePort = GetText(m, "_gt");
    // Needs c.Zone already set, since outside Cloud Foundry the zone becomes the GatewayID.
    SetGatewayIdentity(c, m, "gateway host (-hst) is required for non-Cloud Foundry deployments.");
    util::InfoLog("Id:", c.GatewayID);
    // The other roles get this check through CertificateRequired; the plain gateway takes no
    // certificate setting, so it has to ask for the trusted root itself.
    RequireTrustedRoot("gateway");
    // Kept after the fields are filled because the report is made from the record itself. It
    // blocks the starting thread for at most AnswerBound().
    RequireUsageGrant(conf);
    c.SetValidSettings(true);
}

// Combines the client's needs (group, target server, local port, certificate) with the gateway's
// (zone, service address, identity, usage grant). No token is fetched here, unlike in
// InitClientConfig.
void InitGWClientConfig(const ConfigPtr& conf, const SettingsMap& m) {
    Config& c = *conf;
    c.SetValidSettings(false);
    ExpectRole(c, "gw:client", "invalid agent mode.");
    auto zone = Required(m, "_zn", "Zone Id's required in the gw:client fuse-mode.");
    c.GroupID = Required(m, "_gp", "group id is required.");
    c.Id = Required(m, "_id", "agent id is required.");
    c.TargetServerId = Required(m, "_ts", "Target Server Id is required.");
    auto service = Required(m, "_sh", "Service URL's required in the gw:client fuse mode.");
    auto port = Required(m, "_lp", "Local port is not present.");
    if (auto v = GetText(m, "_fu"); !v.empty()) c.FileToUpload = v;
    if (auto v = GetText(m, "_fd"); !v.empty()) c.FileToDownload = v;
    auto fusePort = PortRequired(m, "_gt", "Gateway Port(s) is required in gw:client fuse-mode.");
    CheckPorts(m, "_lp");
    // Checked as one port, not a list: "8000,8001" is refused, whereas the "_rp" check on the next
    // line accepts such a text.
    CheckPorts(m, "_gt");
    CheckPorts(m, "_rp", true);
    c.Zone = zone;
    CertificateRequired(m, "certificate is required in gw:client mode.", "gw:client");
    Required(m, "_ps", "missing private key in gw:client mode.");
    c.ServiceURL = URLSetting(m, "_sh", service);
    c.LocalPort = port;
    c.ResourcePorts = GetText(m, "_rp");
    c.FuseModePort = fusePort;
    SetGatewayIdentity(c, m, "gateway host (-hst) is required for none-Cloud Foundry deployments.");
    util::InfoLog("c.GatewayID:", c.GatewayID);
    util::InfoLog("c.ReferenceID:", c.ReferenceID);
    RequireUsageGrant(conf);
    util::InfoLog("ready the usage.");
    c.SetValidSettings(true);
}

// Combines the server's resource settings with the gateway's identity and usage grant. There is no
// local port to require: the fuse-mode port is the one port needed in both the VLAN and the plain
// case.
void InitGWServerConfig(const ConfigPtr& conf, const SettingsMap& m) {
    Config& c = *conf;
    c.SetValidSettings(false);
    ExpectRole(c, "gw:server", "invalid agent mode.");
    c.Id = Required(m, "_id", "agent id is required.");
    auto zone = Required(m, "_zn", "Zone Id's required in the gw:server fuse-mode.");
    c.GroupID = Required(m, "_gp", "group id is required.");
    auto service = Required(m, "_sh", "Service URL's required in the gw:server fuse mode.");
    auto fusePort = PortRequired(m, "_gt", "Gateway Port(s) is required in gw:server fuse-mode.");
    CheckPorts(m, "_gt");
    if (GetBool(m, "_vn")) {
        c.VLAN = true;
    } else {
        c.ResourceHost = Required(m, "_rh", "Resource Host is required.");
        c.ResourcePorts = PortRequired(m, "_rp", "Resource Port is required.");
        CheckPorts(m, "_rp");
    }
    c.Zone = zone;
    CertificateRequired(m, "certificate is required in gw:server mode.", "gw:server");
    Required(m, "_ps", "missing private key in gw:server mode.");
    c.ServiceURL = URLSetting(m, "_sh", service);
    c.FuseModePort = fusePort;
    // Outside VLAN mode this stores the same text as the branch above, since PortRequired returns
    // the setting unchanged; in VLAN mode it is the only assignment of ResourcePorts.
    c.ResourcePorts = GetText(m, "_rp");
    SetGatewayIdentity(c, m, "gateway host (-hst) is required for none-Cloud Foundry deployments.");
    util::InfoLog("Id:" + c.GatewayID);
    // The last step that can fail, so a refused grant leaves the record filled in but still marked
    // invalid.
    RequireUsageGrant(conf);
    util::InfoLog("ready the usage.");
    c.SetValidSettings(true);
}

}  // namespace tq::conf
