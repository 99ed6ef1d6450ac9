// Tasks: one per call (TokenRefresh, TokenValidation, GroupValidation), or
// none when AwaitHere makes it, AdmissionAnswers asks it or a kept answer is
// reused; each shares the caller's record and writes only its OAuthToken,
// and the validations share the caches of their positive answers.
#include "conf/answer_cache.h"
#include "conf/service_calls.h"
#include "conf/service_metrics.h"
#include "conf/service_request.h"
#include "net/http_exchanges.h"
#include "net/url_values.h"

namespace tq::conf {

using detail::Auth;

Answer<schema::Token> TokenRefresh(ConfigPtr c) {
    return detail::startCall<schema::Token>(
        "TokenRefresh", std::nullopt, detail::Metered(c, "token_refresh", [c]() -> std::optional<schema::Token> {
        net::Values form;
        form.set("grant_type", "client_credentials");
        form.set("client_id", c->ClientId);
        form.set("client_secret", c->ClientSecret);
        form.set("response_type", "token");
        HttpRequest req = NewRequest("POST", c->OAuthURL.String(), form.encode());
        req.Header.set("Content-Type", "application/x-www-form-urlencoded");
        std::string body = detail::requestOrFail(*c, req, "token refresh failed.");
        schema::Token token = schema::Token::Parse(body);
        if (token.AccessToken.empty()) detail::fail(body);
        c->SetOAuthToken(token.AccessToken);
        return token;
    }));
}

namespace {

// The admission questions come in bursts and ask without changing anything,
// so they may share kept connections.
constexpr bool kKeepConnection = true;

// Every part a request is made of, so that a kept answer is only reused for
// the very same question.
std::string keyOf(const Config& c, std::initializer_list<std::string> parts) {
    std::string key = c.ServiceURL.String() + '\n' + c.Zone + '\n' + c.Proxy.String();
    for (const auto& p : parts) key += '\n' + p;
    return key;
}

// The two admission questions: their names, requests, answers and the
// answers they keep. The caches are shared by every record.
struct TokenQuestion {
    using Value = schema::TokenStatus;
    static constexpr const char* task = "TokenValidation";
    static constexpr const char* kind = "token_validation";
    static constexpr const char* failure = "token validation call failed.";
    static AnswerCache<Value>& kept() {
        static AnswerCache<Value> accepted;
        return accepted;
    }
    static std::string key(const Config& c) { return keyOf(c, {c.OAuthToken(), c.Id, c.ClientType}); }
    static HttpRequest request(const Config& c) {
        auto req = detail::serviceRequest(c, "POST", "/api/token/validate", Auth::Bearer, c.OAuthToken());
        req.Header.set(HEADER_AGENT_ID, c.Id);
        req.Header.set(HEADER_AGENT_KIND, c.ClientType);
        return req;
    }
    static bool positive(const Value& v) { return v.Accepted(); }
};

struct GroupQuestion {
    using Value = schema::GroupList;
    static constexpr const char* task = "GroupValidation";
    static constexpr const char* kind = "group_validation";
    static constexpr const char* failure = "group validation call failed.";
    static AnswerCache<Value>& kept() {
        static AnswerCache<Value> shared;
        return shared;
    }
    static std::string key(const Config& c) { return keyOf(c, {c.BasicToken, c.Id, c.TargetServerId}); }
    static HttpRequest request(const Config& c) {
        const std::string path = "/admin/accounts/validate?agtId1=" + util::QueryEscape(c.Id) +
                                 "&agtId2=" + util::QueryEscape(c.TargetServerId);
        return detail::serviceRequest(c, "GET", path, Auth::Basic, c.BasicToken);
    }
    static bool positive(const Value& v) { return !v.GroupIds.empty(); }
};

// The answer to Q made of what `exchange` brought back for `req`, kept
// when positive.
template <typename Q>
typename Q::Value judged(const Config& c, const std::string& key, const HttpRequest& req,
                         const std::function<HttpResponse()>& exchange) {
    auto value = Q::Value::Parse(detail::answerOrFail(c, req, Q::failure, exchange));
    if (Q::positive(value)) Q::kept().Keep(key, value);
    return value;
}

template <typename Q>
Answer<typename Q::Value> validation(ConfigPtr c) {
    using V = typename Q::Value;
    std::string key = Q::key(*c);
    if (auto kept = Q::kept().Find(key)) return detail::answered(std::move(*kept));
    return detail::startCall<V>(Q::task, std::nullopt,
                                detail::Metered(c, Q::kind, [c, key = std::move(key)]() -> std::optional<V> {
                                    const HttpRequest req = Q::request(*c);
                                    return judged<Q>(*c, key, req, [&] {
                                        return ServiceClient(c->Proxy, kKeepConnection).Do(req);
                                    });
                                }));
}

// One question of AdmissionAnswers: its kept answer, or its request sent
// (or the failure to make one, thrown in its turn).
template <typename Q>
struct Asked {
    ConfigPtr c;
    std::string key;
    std::optional<typename Q::Value> kept;
    HttpRequest req;
    std::exception_ptr unmade;
    size_t sent = 0;
    std::chrono::steady_clock::time_point since;

    Asked(ConfigPtr record, net::HttpExchanges& exchanges) : c(std::move(record)), key(Q::key(*c)) {
        kept = Q::kept().Find(key);
        if (kept) return;
        since = std::chrono::steady_clock::now();
        try {
            req = Q::request(*c);
            sent = exchanges.Send(ServiceClient(c->Proxy, kKeepConnection), req);
        } catch (...) {
            unmade = std::current_exception();
        }
    }

    // As AwaitHere(validation<Q>, c) answers, from the answer sent for.
    std::optional<typename Q::Value> answer(net::HttpExchanges& exchanges) {
        using V = typename Q::Value;
        if (kept) return kept;
        detail::callHere = true;
        auto answer = detail::startCall<V>(Q::task, std::nullopt, detail::Metered(c, Q::kind, [&]() -> std::optional<V> {
            if (unmade) std::rethrow_exception(unmade);
            return judged<Q>(*c, key, req, [&] { return exchanges.Answer(sent); });
        }, since));
        return Await(answer);
    }
};

}  // namespace

Answer<schema::TokenStatus> TokenValidation(ConfigPtr c) { return validation<TokenQuestion>(std::move(c)); }

Answer<schema::GroupList> GroupValidation(ConfigPtr c) { return validation<GroupQuestion>(std::move(c)); }

struct AdmissionAnswers::Questions {
    net::HttpExchanges exchanges;  // outlives the questions sent on it
    Asked<TokenQuestion> token;
    std::optional<Asked<GroupQuestion>> group;

    Questions(ConfigPtr t, ConfigPtr g) : token(std::move(t), exchanges) {
        if (g) group.emplace(std::move(g), exchanges);
    }
};

AdmissionAnswers::AdmissionAnswers(ConfigPtr token, ConfigPtr group)
    : asked_(std::make_unique<Questions>(std::move(token), std::move(group))) {}

AdmissionAnswers::~AdmissionAnswers() = default;

std::optional<schema::TokenStatus> AdmissionAnswers::Token() { return asked_->token.answer(asked_->exchanges); }

std::optional<schema::GroupList> AdmissionAnswers::Group() {
    return asked_->group ? asked_->group->answer(asked_->exchanges) : std::nullopt;
}

}  // namespace tq::conf
