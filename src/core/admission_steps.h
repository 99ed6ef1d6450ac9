// The admission steps that every gateway kind takes on an "/agent" upgrade
// request, in the order each kind calls them; a refused step throws
// AdmissionRefused with the text the log shows. Run on the HTTP
// connection's thread; they start no task.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "conf/config.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tq::core {

inline constexpr const char* GATEWAY_REFUSAL_BODY =
    "error occurred during the request. verify with the gateway owner for more detail.";

class AdmissionRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void RefuseAdmission(const std::string& why);

// The caller's address (X-Forwarded-For only as far as a trusted proxy
// vouches for it) against the IP filter.
void CheckCaller(const conf::Config& own, const net::Request& r);
// The request settings of "ko-options"; a decoding failure is thrown as the
// decoder's.
std::shared_ptr<conf::Config> RequestSettings(const net::Request& r);
// The addresses the agent reports against the IP filter.
void CheckReportedAddresses(const conf::Config& own, const conf::Config& rconf);
// Lends the gateway's service settings to the request's service calls.
void LendServiceSettings(const conf::Config& own, conf::Config& rconf);
// The agent's token with the service.
void CheckToken(const std::shared_ptr<conf::Config>& rconf);
// A client's ids differ and share its group with its target (the service's
// group check, with the gateway's own token).
void CheckClientGroup(const conf::Config& own, const std::shared_ptr<conf::Config>& rconf);
// The refusal of the session limit.
[[noreturn]] void RefuseSessionLimit();

// Answers a refused upgrade with 401 and the fixed body. When the upgrader
// has answered already, its answer stands and the text is added to its body.
void AnswerRefusal(net::ResponseWriter& w);

}  // namespace tq::core
