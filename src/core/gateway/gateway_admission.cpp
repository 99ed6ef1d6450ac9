// The "/agent" handler, on the HTTP connection's thread: the admission
// checks, the upgrade, and the hand-over of the connection to its kind.
// Starts no task itself.
#include <stdexcept>

#include <fmt/format.h>

#include "core/gateway/gateway.h"
#include "core/gateways/admission_checks.h"
#include "core/gateways/keys.h"
#include "util/log.h"

namespace tq::core {

namespace {

void checkHost(const conf::Config& own, const conf::Config& rconf) {
    util::DbgLog("_rconf.GatewayHost.Host", rconf.GatewayHost.Host, "GatewayHost:Host", own.GatewayHost);
    if (rconf.GatewayHost.Host != own.GatewayHost.Host) Refuse("host", "unidentified gateway hostname from the request.");
}

}  // namespace

void Gateway::checkGroup(const std::shared_ptr<conf::Config>& rconf) const {
    const conf::Config& rc = *rconf;
    auto super = _adm_conn.FindFirst([&](const std::string&, const AgentPtr& a) {
        return SuperKeyOf(*a->Options).Serves(rc.TargetServerId, rc.GroupID);
    });
    if (!super) Refuse("no_super_connection", "superconn associated with server agent#" + rc.TargetServerId + " could not be found.");
    util::InfoLog("a superconn is identified for server agent#" + rc.TargetServerId);
    CheckClientGroup(*_conf, rconf);
}

Gateway::Admitted Gateway::admissionChecks(const net::Request& r) {
    auto rconf = RequestSettings(*_conf, r);
    checkHost(*_conf, *rconf);
    CheckToken(*_conf, rconf);
    if (rconf->ClientType == "client") checkGroup(rconf);
    // Only a data connection makes a session: it takes its slot now, so a
    // burst of them cannot pass the limit together.
    auto slot = frame_.Slot(_session, rconf->ClientType == "server");
    if (rconf->ClientType == "admin" && _adm_conn.Has(SuperKeyOf(*rconf).MapKey()))
        Refuse("duplicate_super", fmt::format("connection reject for agent# {} due to a duplicate super channel.", rconf->Id));
    return {rconf, std::move(slot)};
}

void Gateway::TQRequest(net::ResponseWriter& w, net::Request& r) {
    frame_.Admit(w, *_conf, [&](WSocketPtr& upgraded) {
        auto [rconf, slot] = admissionChecks(r);
        serveUpgraded(UpgradeAgent(w, r, rconf, "compression level ", upgraded), std::move(slot));
    });
}

}  // namespace tq::core
