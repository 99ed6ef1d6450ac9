// The calls to the management service and the OAuth2 token endpoint. Each
// call returns its one-slot queue at once and answers from a task of its own,
// so any thread may start calls on a shared record at any time; the record
// is held by the task until it has answered.
//
// Answers on failure: the calls whose failure is "no answer" (TokenRefresh,
// TokenValidation, GroupValidation, ExchangeGatewayList) close their queue,
// so a waiting caller wakes at once with nothing; UsageReporting answers
// {"status":"TQ_UNAUTH"}; the key calls answer empty text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "schema/gateway_report.h"
#include "schema/group_list.h"
#include "schema/token.h"
#include "schema/token_status.h"
#include "util/chan.h"
#include "util/url.h"

namespace tq::conf {

template <typename T>
using Answer = std::shared_ptr<util::Chan<T>>;

using ConfigPtr = std::shared_ptr<Config>;

// Client-credentials grant at OAuthURL; sets the record's OAuthToken.
Answer<schema::Token> TokenRefresh(ConfigPtr c);
// Reports the usage counter with a fresh handshake; answers the service's
// object, whose "status" is "TQ_GRANT" when accepted.
Answer<nlohmann::json> UsageReporting(ConfigPtr c);
// The token validation also names, for the service to hold the token to,
// the agent id and the kind of connection (the upgrade's ClientType) the
// token is presented for. A service that knows nothing of them ignores them.
inline constexpr const char* HEADER_AGENT_ID = "X-Tq-Agent-Id";
inline constexpr const char* HEADER_AGENT_KIND = "X-Tq-Agent-Kind";

// Validates the record's OAuthToken for its Zone, presented for the record's
// Id and ClientType.
Answer<schema::TokenStatus> TokenValidation(ConfigPtr c);
// The groups shared by Id and TargetServerId, presenting BasicToken.
Answer<schema::GroupList> GroupValidation(ConfigPtr c);
// The service certificate (PEM) by the gateway and by the agent route.
Answer<std::string> GetPublicKey(ConfigPtr c);
Answer<std::string> GetPublicKeyUsrApi(ConfigPtr c);
// The handshake value encrypted under the service certificate, fetched once
// per record and cached in PublicKey. The value's length must be 4 more than
// a multiple of 16.
Answer<std::string> GetEncryptedKey(ConfigPtr c, std::string handshake);
// Sends a serialised GatewayReport; answers the service's gateway map only
// when the service gave the handshake value back exactly.
Answer<schema::GatewayMap> ExchangeGatewayList(ConfigPtr c, std::string body, std::string handshake);

// The proxy for one WebSocket dial: the record's Proxy when its host name
// resolves (logged each time), none otherwise.
std::optional<util::Url> ProxySetting(const Config& c);
// ProxySetting bound to one record, in the form the WebSocket dialler takes
// (net::ws::ProxyFunc): the dialled address is not looked at. A Proxy whose
// host does not resolve fails the dial with an error naming it; only a
// record without Proxy dials direct.
std::function<std::optional<std::string>(const std::string&)> DialProxy(ConfigPtr c);

// How long a caller need wait for any answer above: every request is
// bounded by ServiceTimeout() and a call makes at most two in a row.
std::chrono::milliseconds AnswerBound();

// Waits at most AnswerBound(); nothing on time-out or failure.
template <typename T>
std::optional<T> Await(const Answer<T>& answer) {
    return answer->recvFor(AnswerBound());
}

namespace detail {
// Set by AwaitHere for the one call it makes; the next startCall on this
// thread takes it.
inline thread_local bool callHere = false;
}  // namespace detail

// Await(call(args...)) made on this thread instead of a task of its own: the
// same requests and answers, without the hand-over, for a caller that has
// nothing to do but wait. Each request stays bounded by ServiceTimeout().
template <typename T, typename... Params, typename... Args>
std::optional<T> AwaitHere(Answer<T> (*call)(Params...), Args&&... args) {
    detail::callHere = true;
    auto answer = call(std::forward<Args>(args)...);
    detail::callHere = false;  // a call that answered without a request leaves it set
    return Await(answer);
}

}  // namespace tq::conf
