// Fixtures of the service-call tests: a scripted HTTP server on 127.0.0.1
// that answers by path and records every request, the test PKI, and a log
// capture with debug lines on.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conf/config.h"
#include "net/http_server.h"
#include "util/cert.h"
#include "unit/util/pki_fixture.h"
#include "util/log.h"

namespace tq::conf::testing {

struct Seen {
    std::string method;
    std::string target;
    net::Header header;
    std::string body;
    std::string from;  // the caller's address and port: one per connection
};

struct Scripted {
    int status = 200;
    std::string body;
};

class ServiceStub {
public:
    explicit ServiceStub(std::shared_ptr<net::TlsContext> tls = nullptr, net::HttpServerOptions o = {}) {
        o.tls = std::move(tls);
        server_ = std::make_unique<net::HttpServer>(
            [this](net::ResponseWriter& w, net::Request& r) {
                Scripted s{404, "no such path"};
                {
                    std::lock_guard lk(mu_);
                    seen_.push_back({r.method, r.target, r.header, r.body, r.remoteAddr});
                    if (auto it = script_.find(r.path); it != script_.end()) s = it->second;
                }
                w.writeHeader(s.status);
                w.write(s.body);
            },
            o);
        server_->start("127.0.0.1", "0");
    }
    ~ServiceStub() { server_->stop(); }

    void answer(const std::string& path, int status, std::string body) {
        std::lock_guard lk(mu_);
        script_[path] = {status, std::move(body)};
    }
    std::vector<Seen> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }
    int hits(const std::string& pathPrefix) const {
        int n = 0;
        for (const auto& s : seen()) n += s.target.rfind(pathPrefix, 0) == 0;
        return n;
    }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + server_->port();
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, Scripted> script_;
    std::vector<Seen> seen_;
    std::unique_ptr<net::HttpServer> server_;
};

// Logging ready with debug lines, HOME and the trusted root set by the PKI.
inline const test::Pki& Ready() {
    const auto& pki = test::TestPki();
    static const bool once = [] {
        util::Init("gateway", "0", true);
        return true;
    }();
    (void)once;
    return pki;
}

// A gateway's record pointing at `serviceUrl`.
inline std::shared_ptr<Config> GatewayRecord(const std::string& serviceUrl) {
    auto c = std::make_shared<Config>();
    c->ClientType = "gateway";
    c->Version = REV;
    c->ServiceURL = util::Url::Parse(serviceUrl);
    c->Zone = "zone-1";
    c->SetOAuthToken("gw-token");
    c->GatewayHost = util::Url::Parse("http://127.0.0.1:9999");
    c->GatewayID = "zone-1";
    c->ReferenceID = "0";
    return c;
}

// Standard output written while `fn` runs.
template <typename F>
std::string Captured(F&& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace tq::conf::testing
