// The "/agent" handler, on the HTTP connection's thread: the admission
// checks, the upgrade, and the hand-over of the connection to its kind.
// Starts no task itself.
#include <stdexcept>

#include <fmt/format.h>

#include "conf/service_calls.h"
#include "core/conn_counter.h"
#include "core/gateway.h"
#include "core/keys.h"
#include "core/upgrade_headers.h"
#include "core/ws_endpoints.h"
#include "util/build_settings.h"
#include "util/ip_filter.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

constexpr const char* kAcceptedToken = "192001";

// The reason travels in the exception to TQRequest; the caller gets GATEWAY_REFUSAL_BODY whichever
// check failed.
[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

util::IpFilter filterOf(const conf::Config& own) { return util::IpFilter{own.WhiteList, own.BlockList}; }

// X-Forwarded-For is believed only as far as a trusted proxy vouches for it.
void checkCaller(const conf::Config& own, const net::Request& r) {
    const std::string caller =
        util::CheckedCaller(r.header.values(HEADER_FORWARDED_FOR), r.remoteAddr, util::TrustedProxies());
    util::DbgLog(caller);
    if (!filterOf(own).Validate(caller)) refuse("request ip is prohibited.");
}

void checkReportedAddresses(const conf::Config& own, const conf::Config& rconf) {
    const auto ips = rconf.Ip.value_or(std::vector<std::string>{});
    util::DbgLog(ips);
    if (!filterOf(own).ValidateObj(ips)) refuse("request ip is prohibited.");
}

void checkHost(const conf::Config& own, const conf::Config& rconf) {
    util::DbgLog("_rconf.GatewayHost.Host", rconf.GatewayHost.Host, "GatewayHost:Host", own.GatewayHost);
    if (rconf.GatewayHost.Host != own.GatewayHost.Host) refuse("unidentified gateway hostname from the request.");
}

void checkToken(const std::shared_ptr<conf::Config>& rconf) {
    // Blocks the HTTP thread until the service call is over. A missing status is refused the same
    // way as a wrong code, so an outage admits nobody.
    auto status = conf::Await(conf::TokenValidation(rconf));
    if (!status || status->Code != kAcceptedToken) refuse("authentication failed. verify oauth token and zone id.");
}

// Answers a refused upgrade. When the upgrader has answered already, its
// answer stands and the text is added to its body.
void answerRefusal(net::ResponseWriter& w) {
    // A hijacked connection no longer speaks HTTP, so nothing may be written through w.
    if (w.hijacked()) return;
    if (!w.wroteHeader()) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(401);
    }
    w.write(GATEWAY_REFUSAL_BODY);
}

}  // namespace

// Admits a client only when a super connection serves its target and group and the service lists
// that group. The local checks come first, so a client with no super connection, or one naming
// itself as target, costs no group call.
void Gateway::checkGroup(const std::shared_ptr<conf::Config>& rconf) const {
    const conf::Config& rc = *rconf;
    auto super = _adm_conn.FindFirst([&](const std::string&, const AgentPtr& a) {
        return SuperKeyOf(*a->Options).Serves(rc.TargetServerId, rc.GroupID);
    });
    if (!super) refuse("superconn associated with server agent#" + rc.TargetServerId + " could not be found.");
    util::InfoLog("a superconn is identified for server agent#" + rc.TargetServerId);
    if (rc.Id == rc.TargetServerId) refuse("group validation failed. verify the agent ids. id(s):" + rc.Id);
    // Set before the group call, which takes rconf, and after checkToken, which therefore ran
    // without this token.
    rconf->BasicToken = _conf->OAuthToken();
    auto groups = conf::Await(conf::GroupValidation(rconf));
    if (!groups || !groups->Contains(rc.GroupID))
        refuse("group is invalid. verify the service connection/detail or if the agent ids are in the same group. "
               "agent ids: " + rc.Id + ", " + rc.TargetServerId);
}

// The address and host checks need only local data and come before the token and group checks,
// which wait for the service. The configuration returned becomes the Options of the new agent.
std::shared_ptr<conf::Config> Gateway::admissionChecks(const net::Request& r) {
    checkCaller(*_conf, r);
    auto rconf = std::make_shared<conf::Config>(ParseKoOptions(r.header.get(HEADER_KO_OPTIONS)));
    checkReportedAddresses(*_conf, *rconf);
    checkHost(*_conf, *rconf);
    // These three override whatever the request header carried, so the service calls below get the
    // gateway's own settings.
    rconf->Zone = _conf->Zone;
    rconf->ServiceURL = _conf->ServiceURL;
    rconf->Proxy = _conf->Proxy;
    checkToken(rconf);
    if (rconf->ClientType == "client") checkGroup(rconf);
    // Applies to every client type: at MAX_SESSIONS registered sessions a new admin is refused
    // too, at one less the request passes.
    if (_session.Len() >= MAX_SESSIONS)
        refuse(fmt::format("maximum {} sessions exceeded. try again later.", MAX_SESSIONS));
    // Refusing here still gives an HTTP answer; the Insert in admitAdmin decides between two
    // requests that both pass.
    if (rconf->ClientType == "admin" && _adm_conn.Has(SuperKeyOf(*rconf).MapKey()))
        refuse(fmt::format("connection reject for agent# {} due to a duplicate super channel.", rconf->Id));
    return rconf;
}

void Gateway::TQRequest(net::ResponseWriter& w, net::Request& r) {
    // Declared outside the try so that the handler below can tell a refusal before the upgrade
    // from a failure after it.
    WSocketPtr upgraded;
    try {
        if (fired()) refuse("the gateway is stopping.");
        auto rconf = admissionChecks(r);
        upgraded = std::make_shared<WSocket>(AgentUpgrader().Upgrade(w, r));
        auto agent = std::make_shared<Agent>(rconf->Id, upgraded, rconf);
        try {
            upgraded->SetCompressionLevel(rconf->CompressionLevel);
        } catch (const std::exception& e) {
            util::ErrLog("compression level ", rconf->CompressionLevel, "is invalid. err:", e);
            upgraded->Close();
            throw;
        }
        serveUpgraded(agent);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "TQRequest");
        // Reached with a connection when, for example, admitServer throws for an empty BindId: no
        // reader was started that would close it.
        if (upgraded) lingerAndClose(upgraded);
        answerRefusal(w);
    }
}

}  // namespace tq::core
