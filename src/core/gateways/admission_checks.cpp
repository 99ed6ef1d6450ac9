/*
 * Turns an agent's request into checked settings and then into an upgraded agent. RequestSettings
 * creates the settings object, and the later steps fill in and read that same object, so
 * CheckToken has to run before CheckClientGroup to supply the zone, service address and proxy. A
 * failed check throws a Refusal, whose reason later serves both as the label in CountAdmission and
 * as the header in AnswerRefusal.
 */
#include "core/gateways/admission_checks.h"

#include <stdexcept>

#include <fmt/format.h>

#include "conf/service_calls.h"
#include "core/gateways/limits.h"
#include "core/tunnel/refusal_reason.h"
#include "core/tunnel/upgrade_headers.h"
#include "core/tunnel/ws_endpoints.h"
#include "util/build_settings.h"
#include "util/ip_filter.h"
#include "util/log.h"

namespace tq::core {

namespace {

util::IpFilter filterOf(const conf::Config& own) { return util::IpFilter{own.WhiteList, own.BlockList}; }

}  // namespace

void Refuse(const char* reason, const std::string& why) { throw Refusal(reason, why); }

void CountAdmission(const conf::Config& own, const std::exception_ptr& failure) {
    constexpr const char* name = "tq_admissions_total";
    constexpr const char* help = "Agent connections at \"/agent\", by outcome and refusal reason.";
    if (!failure) {
        own.Metrics->CounterOf(name, help, {{"outcome", "admitted"}}).Add();
        return;
    }
    // Rethrowing is the way to learn the type behind an exception_ptr. A Refusal with reason
    // "group" is counted under "group"; anything else keeps "error".
    const char* reason = "error";
    try {
        std::rethrow_exception(failure);
    } catch (const Refusal& r) {
        reason = r.reason();
    } catch (...) {
    }
    own.Metrics->CounterOf(name, help, {{"outcome", "refused"}, {"reason", reason}}).Add();
}

std::shared_ptr<conf::Config> RequestSettings(const conf::Config& own, const net::Request& r) {
    const std::string caller =
        util::CheckedCaller(r.header.values(HEADER_FORWARDED_FOR), r.remoteAddr, util::TrustedProxies());
    util::DbgLog(caller);
    // The caller is judged before its options are parsed, so a prohibited address gets no further.
    if (!filterOf(own).Validate(caller)) Refuse("ip", "request ip is prohibited.");
    auto rconf = std::make_shared<conf::Config>(ParseKoOptions(r.header.get(HEADER_KO_OPTIONS)));
    // An agent that reports no addresses is checked with an empty list.
    const auto ips = rconf->Ip.value_or(std::vector<std::string>{});
    util::DbgLog(ips);
    if (!filterOf(own).ValidateObj(ips)) Refuse("ip", "request ip is prohibited.");
    return rconf;
}

void CheckToken(const conf::Config& own, const std::shared_ptr<conf::Config>& rconf) {
    rconf->Zone = own.Zone;
    rconf->ServiceURL = own.ServiceURL;
    rconf->Proxy = own.Proxy;
    rconf->Metrics = own.Metrics;  // the service calls count as the role's
    auto status = conf::AwaitHere(conf::TokenValidation, rconf);
    // No status at all counts as a refusal, just like a token that was not accepted.
    if (!status || !status->Accepted()) Refuse("token", "authentication failed. verify oauth token and zone id.");
}

void CheckClientGroup(const conf::Config& own, const std::shared_ptr<conf::Config>& rconf) {
    const conf::Config& rc = *rconf;
    // Equal ids are refused here without a call to the service.
    if (rc.Id == rc.TargetServerId) Refuse("group", "group validation failed. verify the agent ids. id(s):" + rc.Id);
    // This must be set before the group call, which is handed these settings.
    rconf->BasicToken = own.OAuthToken();
    auto groups = conf::AwaitHere(conf::GroupValidation, rconf);
    if (!groups || !groups->Contains(rc.GroupID))
        Refuse("group", "group is invalid. verify the service connection/detail or if the agent ids are in the same group. "
               "agent ids: " + rc.Id + ", " + rc.TargetServerId);
}

void RefuseSessionLimit() { Refuse("session_limit", fmt::format("maximum {} sessions exceeded. try again later.", MAX_SESSIONS)); }

AgentPtr UpgradeAgent(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<conf::Config>& rconf,
                      const char* levelLog, WSocketPtr& upgraded) {
    // If Upgrade throws, `upgraded` keeps its earlier value; after it returns, the caller and the
    // agent share the connection.
    upgraded = std::make_shared<WSocket>(AgentUpgrader().Upgrade(w, r));
    auto agent = std::make_shared<Agent>(rconf->Id, upgraded, rconf);
    try {
        upgraded->SetCompressionLevel(rconf->CompressionLevel);
    } catch (const std::exception& e) {
        util::ErrLog(levelLog, rconf->CompressionLevel, "is invalid. err:", e);
        upgraded->Close();
        throw;
    }
    return agent;
}

void AnswerRefusal(net::ResponseWriter& w, const std::exception_ptr& failure) {
    // After a hijack the connection no longer belongs to the HTTP response, so no answer can be
    // written.
    if (w.hijacked()) return;
    if (!w.wroteHeader()) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        try {
            std::rethrow_exception(failure);
        } catch (const Refusal& r) {
            // The reason has to be set before writeHeader sends the headers. Other failures get
            // the same 401 without it.
            w.header().set(HEADER_REFUSAL, r.reason());
        } catch (...) {
        }
        w.writeHeader(401);
    }
    w.write(GATEWAY_REFUSAL_BODY);
}

}  // namespace tq::core
