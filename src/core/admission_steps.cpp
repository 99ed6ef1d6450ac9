/*
 * Checks an upgrade request step by step, each step returning quietly or throwing
 * AdmissionRefused. RequestSettings makes the record that the later steps share and fill in.
 * LendServiceSettings has to come before CheckToken and CheckClientGroup, whose service calls read
 * the zone, URL and proxy from that record.
 */
#include "core/admission_steps.h"

#include <fmt/format.h>

#include "conf/service_calls.h"
#include "core/session_slots.h"
#include "core/upgrade_headers.h"
#include "util/build_settings.h"
#include "util/ip_filter.h"
#include "util/log.h"

namespace tq::core {

namespace {

constexpr const char* kAcceptedToken = "192001";

util::IpFilter filterOf(const conf::Config& own) { return util::IpFilter{own.WhiteList, own.BlockList}; }

}  // namespace

void RefuseAdmission(const std::string& why) { throw AdmissionRefused(why); }

void CheckCaller(const conf::Config& own, const net::Request& r) {
    const std::string caller =
        util::CheckedCaller(r.header.values(HEADER_FORWARDED_FOR), r.remoteAddr, util::TrustedProxies());
    util::DbgLog(caller);
    if (!filterOf(own).Validate(caller)) RefuseAdmission("request ip is prohibited.");
}

std::shared_ptr<conf::Config> RequestSettings(const net::Request& r) {
    return std::make_shared<conf::Config>(ParseKoOptions(r.header.get(HEADER_KO_OPTIONS)));
}

void CheckReportedAddresses(const conf::Config& own, const conf::Config& rconf) {
    // An agent that reports no addresses is checked as an empty list.
    const auto ips = rconf.Ip.value_or(std::vector<std::string>{});
    util::DbgLog(ips);
    if (!filterOf(own).ValidateObj(ips)) RefuseAdmission("request ip is prohibited.");
}

void LendServiceSettings(const conf::Config& own, conf::Config& rconf) {
    rconf.Zone = own.Zone;
    rconf.ServiceURL = own.ServiceURL;
    rconf.Proxy = own.Proxy;
}

void CheckToken(const std::shared_ptr<conf::Config>& rconf) {
    // The wait ends without a value when the call failed, and that is refused just like a wrong
    // code.
    auto status = conf::Await(conf::TokenValidation(rconf));
    if (!status || status->Code != kAcceptedToken)
        RefuseAdmission("authentication failed. verify oauth token and zone id.");
}

void CheckClientGroup(const conf::Config& own, const std::shared_ptr<conf::Config>& rconf) {
    const conf::Config& rc = *rconf;
    // Equal ids are refused before the service is asked.
    if (rc.Id == rc.TargetServerId) RefuseAdmission("group validation failed. verify the agent ids. id(s):" + rc.Id);
    // GroupValidation authenticates with BasicToken and builds its cache key from it, so the
    // gateway's token must be in place before the call.
    rconf->BasicToken = own.OAuthToken();
    auto groups = conf::Await(conf::GroupValidation(rconf));
    if (!groups || !groups->Contains(rc.GroupID))
        RefuseAdmission(
            "group is invalid. verify the service connection/detail or if the agent ids are in the same group. "
            "agent ids: " + rc.Id + ", " + rc.TargetServerId);
}

void RefuseSessionLimit() { RefuseAdmission(fmt::format("maximum {} sessions exceeded. try again later.", MAX_SESSIONS)); }

void AnswerRefusal(net::ResponseWriter& w) {
    // After a hijack the connection no longer belongs to this writer, so nothing may be written.
    if (w.hijacked()) return;
    // Status and headers can be sent only once; if they are out already, only the body text
    // follows.
    if (!w.wroteHeader()) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(401);
    }
    w.write(GATEWAY_REFUSAL_BODY);
}

}  // namespace tq::core
