// Tasks: the provider's listener, one task of the caller's group, accepting
// connections for the route table until its server is stopped; each
// connection's requests run on the server's connection threads and share
// the OAuth2Mode (read-only identity, locked codes and throttle).
#include "api/oauth2_start.h"

#include <stdexcept>

#include "api/asset_folder.h"
#include "api/oauth2_redirect.h"
#include "conf/config.h"
#include "core/run/fire_deadline.h"
#include "core/run/operation.h"
#include "net/tls.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::api {

OAuth2Settings OAuth2SettingsFrom(const conf::SettingsMap& m) {
    return {conf::GetText(m, "_ap"), conf::GetText(m, "_pb"), conf::GetText(m, "_ps"), conf::GetText(m, "_pk"),
            conf::GetText(m, "_pc")};
}

std::string FindOAuth2Assets() { return FindAssetFolder(OAUTH2_ASSETS, "login.html"); }

std::shared_ptr<OAuth2Mode> NewOAuth2Mode(const OAuth2Settings& s, const OAuth2StartOptions& o) {
    if (s.Certificate.empty()) throw std::runtime_error("missing public cert.");
    if (s.PrivateKey.empty()) throw std::runtime_error("missing private key.");
    auto cert = std::make_shared<util::Cert>();
    cert->Version = conf::REV;
    cert->LoadKeypair(s.Certificate, s.PrivateKey);
    const std::string assets = s.Assets.empty() ? FindOAuth2Assets() : s.Assets;
    return std::make_shared<OAuth2Mode>(
        OAuth2Mode::Parts{cert, s.Port, s.TLSCertFile, s.TLSKeyFile, OAuthRedirectHosts(), o.Now, o.Throttle, assets});
}

std::shared_ptr<net::HttpServer> OAuth2Mode::Start(util::TaskGroup& tasks, net::ServeMux& routes) {
    RegisterRoutes(routes);
    // Plain HTTP names its failures; HTTPS passes the server's own on.
    auto launchFailure = [tls = tls_](const std::exception& e) -> std::runtime_error {
        return std::runtime_error(tls ? e.what() : std::string("failed launch in oauth2 mode. err:") + e.what());
    };
    net::HttpServerOptions options;
    std::shared_ptr<net::HttpServer> server;
    try {
        if (tls_) options.tls = net::TlsContext::serverFromFiles(tlsCertFile_, tlsKeyFile_);
        server = std::make_shared<net::HttpServer>(routes.handler(), options);
        server->listen(util::BindAddress(), port_);
    } catch (const std::exception& e) {
        throw launchFailure(e);
    }
    tasks.Start("api.OAuth2Mode.Start", [server, launchFailure] {
        try {
            server->serve();
        } catch (const std::exception& e) {
            util::PanicRecovery(std::make_exception_ptr(launchFailure(e)), "api.OAuth2Mode.Start");
            util::Exit(1);
        }
    });
    util::InfoLog("The OAuth2 provider is available via port#", port_);
    return server;
}

std::shared_ptr<net::HttpServer> StartOAuth2(const OAuth2Settings& s, util::TaskGroup& tasks,
                                             const OAuth2StartOptions& o) {
    return NewOAuth2Mode(s, o)->Start(tasks, o.Routes ? *o.Routes : net::defaultServeMux());
}

void InitOAuth2(const conf::SettingsMap& m) {
    auto mode = NewOAuth2Mode(OAuth2SettingsFrom(m));
    auto tasks = util::TaskGroup::Make("oauth2");
    std::shared_ptr<net::HttpServer> server;
    // The interrupt is caught before the provider says it is available.
    core::WaitForInterrupt([&] {
        try {
            server = mode->Start(*tasks, net::defaultServeMux());
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "api.OAuth2Mode.Start");
            util::Exit(1);
        }
    });
    util::PanicRecovery(std::make_exception_ptr(std::runtime_error("system interrupted.")), "api.OAuth2Mode.Start");
    const core::FireDeadline deadline;  // a front end's stop: one FIRE_BOUND
    server->stop(deadline.Left());
    tasks->Join(deadline.Left());
}

}  // namespace tq::api
