// Task: one per UsageReporting call, sharing the caller's record and waiting
// on its own GetEncryptedKey task. It holds the record's Reporting() lock
// from reading the usage counter until the verdict, and takes a granted
// figure off the counter itself, so the count stays exact even when its
// caller stopped waiting.
#include "conf/service_calls.h"
#include "conf/service_metrics.h"
#include "conf/service_request.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/rand.h"

namespace tq::conf {

namespace {

nlohmann::json refused() { return {{"status", "TQ_UNAUTH"}}; }

// Members in the order the service reads them.
std::string usageBody(const Config& c, const std::string& sealed, int64_t usage) {
    nlohmann::ordered_json body;
    body["cfRoutingURL"] = c.GatewayHost.String();
    body["data"] = util::Base64Encode(sealed);
    body["gtwId"] = c.GatewayID;
    body["lastUsage"] = usage;
    body["refId"] = c.ReferenceID;
    body["zone"] = c.Zone;
    return body.dump();
}

}  // namespace

Answer<nlohmann::json> UsageReporting(ConfigPtr c) {
    return detail::startCall<nlohmann::json>(
        "UsageReporting", refused(), detail::Metered(c, "usage_report", [c]() -> std::optional<nlohmann::json> {
        std::lock_guard oneAtATime(c->Report->Reporting());
        auto sealed = GetEncryptedKey(c, util::RandStringRunes(4))->recvFor(ServiceTimeout() + std::chrono::seconds(3));
        if (!sealed || sealed->empty()) detail::fail("getting encrypted key errors.");
        const int64_t usage = c->Report->LastUsage.load();
        std::string body = usageBody(*c, *sealed, usage);
        util::DbgLog(body);
        auto req = detail::serviceRequest(*c, "POST", "/reports/usage", detail::Auth::Basic, c->OAuthToken(), body);
        std::string answerText = detail::requestOrFail(*c, req, "usage report call failed.");
        const auto unsuccessful = [&c] {
            c->NoteServiceFailure("the service's answer to the usage report is not a JSON object", "-sst");
            detail::fail("reporting unsuccessful");
        };
        nlohmann::json answer;
        try {
            answer = nlohmann::json::parse(answerText);
        } catch (const nlohmann::json::exception& e) {
            util::DbgLog(e.what());
            unsuccessful();
        }
        if (!answer.is_object()) {
            util::DbgLog("the answer is not a JSON object:", answerText);
            unsuccessful();
        }
        auto status = answer.find("status");
        if (status == answer.end() || !status->is_string() || status->get<std::string>() != "TQ_GRANT") {
            c->NoteServiceFailure("the service did not grant the usage report; its status is " +
                                  (status == answer.end() ? std::string("missing") : status->dump()), "-sst");
            detail::fail("invalid reponse from service");
        }
        c->Report->Granted(usage);
        util::DbgLog(detail::valueText(answer));
        return answer;
    }));
}

}  // namespace tq::conf
