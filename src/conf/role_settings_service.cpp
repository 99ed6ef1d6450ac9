// The role settings' calls to the management service and the token
// endpoint: the first usage report of the gateway roles and the first token.
#include "conf/role_settings.h"

#include <algorithm>

#include "conf/role_settings_steps.h"
#include "util/log.h"

namespace tq::conf {

// Integer division drops the part minute: 3599 s reads as 59 minutes and 1800 s as 30.
std::string TokenRefreshedText(int64_t expiresInSeconds, int64_t durationSeconds) {
    return "Token refreshed. The token will be expired in " + std::to_string(expiresInSeconds / 60) +
           " minutes. Approx. " + std::to_string(durationSeconds / 60) + " minutes to the next auto-refresh.";
}

// Gives "TQ_UNAUTH" when nothing came or the answer is no object, and empty text when the object
// has no text under "status". RequireUsageGrant treats both as a refusal.
std::string AwaitUsageReport(const ConfigPtr& c, std::chrono::milliseconds bound) {
    auto answer = UsageReporting(c)->recvFor(std::min(bound, AnswerBound()));
    if (!answer || !answer->is_object()) return "TQ_UNAUTH";
    auto status = answer->find("status");
    return status != answer->end() && status->is_string() ? status->get<std::string>() : "";
}

void AutoRefresh(const ConfigPtr& c, const SettingsMap& m) {
    c->Duration = GetInt(m, "_du");
    util::InfoLog("refresh duration is specified. Token auto-refresh is set.");
    // Stored before the fetch because TokenRefresh works from the record and asks at OAuthURL.
    c->OAuthURL = roles::URLSetting(m, "_oa", roles::Required(m, "_oa", "no oauth provisioner is specified."));
    util::InfoLog("Fetching new token..");
    // A failed fetch closes its queue, so this wakes at once with nothing instead of sitting out
    // the whole bound.
    auto token = Await(TokenRefresh(c));
    if (!token) roles::FailAt("no token came from the oauth provisioner.", "-oa2");
    c->SetOAuthToken(token->AccessToken);
    util::InfoLog(TokenRefreshedText(token->ExpiresIn, c->Duration));
}

namespace roles {

void RequireUsageGrant(const ConfigPtr& c) {
    util::InfoLog("instantiate usage..");
    // Clears any earlier failure note, so that a cause read after the wait belongs to this report.
    c->NoteServiceFailure("", "");
    if (AwaitUsageReport(c) == "TQ_GRANT") return;
    std::string cause = c->ServiceFailure(), setting = c->ServiceFailureSetting();
    // With no noted cause the text names the bound in whole seconds, so 20000 ms is shown as 20 s,
    // and points at the setting that governs it.
    if (cause.empty()) {
        cause = "no answer came from the service within " + std::to_string(AnswerBound().count() / 1000) +
                " s (TQ_SERVICE_TIMEOUT)";
        setting = "-sst";
    }
    FailAt("usage is not granted by the service. cause: " + cause, setting);
}

}  // namespace roles
}  // namespace tq::conf
