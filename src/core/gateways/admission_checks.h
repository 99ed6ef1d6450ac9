// The admission steps that every gateway role runs at "/agent" before it
// upgrades: the caller's address, the agent's settings and reported
// addresses, its token; and the refusal answer. Each refusal is thrown as a
// Refusal with its log text. Called on the HTTP connection's
// thread; no state of their own.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "conf/config.h"
#include "core/tunnel/agent.h"
#include "core/tunnel/refusal_reason.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tq::core {

// A refused admission: `reason` names it in the role's figures, what() is
// its log text.
class Refusal : public std::runtime_error {
public:
    Refusal(const char* reason, const std::string& why) : std::runtime_error(why), reason_(reason) {}
    const char* reason() const { return reason_; }

private:
    const char* reason_;
};

[[noreturn]] void Refuse(const char* reason, const std::string& why);

// Counts one "/agent" request of the role in tq_admissions_total: admitted
// when `failure` is null, else refused by its Refusal's reason ("error" for
// any other failure).
void CountAdmission(const conf::Config& own, const std::exception_ptr& failure);

// The caller's address (X-Forwarded-For only as far as a trusted proxy
// vouches for it), the agent's "ko-options" and the addresses it reports,
// each checked against the role's IP filter: the request settings.
std::shared_ptr<conf::Config> RequestSettings(const conf::Config& own, const net::Request& r);

// Lends the role's zone, service and proxy to the request settings and has
// the service validate the agent's token with them.
void CheckToken(const conf::Config& own, const std::shared_ptr<conf::Config>& rconf);

// A client's ids differ and share its group with its target: the service's
// group check, with the role's own token.
void CheckClientGroup(const conf::Config& own, const std::shared_ptr<conf::Config>& rconf);

// The refusal of the session limit.
[[noreturn]] void RefuseSessionLimit();

// Upgrades the request and makes its Agent with the request settings, at
// their compression level. An invalid level is logged after `levelLog`,
// the connection closed, and the failure thrown. `upgraded` holds the
// connection as soon as there is one, so a caller can still linger it.
AgentPtr UpgradeAgent(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<conf::Config>& rconf,
                      const char* levelLog, WSocketPtr& upgraded);

// Answers a refused upgrade with 401 and the fixed text, a Refusal's reason
// in the header HEADER_REFUSAL. When the upgrader has answered already, its
// answer stands and the text is added to its body.
void AnswerRefusal(net::ResponseWriter& w, const std::exception_ptr& failure);

}  // namespace tq::core
