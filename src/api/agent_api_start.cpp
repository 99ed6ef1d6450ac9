// Tasks: the API's listener and the provider's, each a task of its own
// group, serving their route tables on the HTTP connection threads until
// stopped; the operations' starts and stops are tasks of the API's group.
// They share the AgentAPI (its locked list) and the read-only identities.
#include "api/agent_api_start.h"

#include <stdexcept>

#include "api/asset_folder.h"
#include "api/oauth2_start.h"
#include "conf/config.h"
#include "core/run/fire_deadline.h"
#include "core/run/operation.h"
#include "net/file_server.h"
#include "net/tls.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::api {

namespace {

constexpr std::chrono::seconds TLS_TIMEOUT{60};

}  // namespace

AgentAPISettings AgentAPISettingsFrom(const conf::SettingsMap& m) {
    // Filled by position: the keys must keep the field order of AgentAPISettings, and since six of
    // the fields are strings, a swapped pair would still compile.
    return {conf::GetText(m, "_ap"), conf::GetText(m, "_pb"), conf::GetText(m, "_ps"), conf::GetText(m, "_oa"),
            conf::GetText(m, "_px"), conf::GetText(m, "_an"), conf::GetBool(m, "_tl")};
}

int APIPort(const std::string& text) {
    size_t used = 0;
    int port = 0;
    try {
        port = std::stoi(text, &used, 10);
    } catch (const std::exception&) {
        // Zero makes the length test below refuse text that is not empty; empty text has length
        // zero too, so it needs its own test there.
        used = 0;
    }
    // stoi stops at the first character it cannot use, so "90x" gives used 2 against a size of 3
    // and is refused. The upper bound is 65534, not 65535, because the provider takes the next
    // port up.
    if (text.empty() || used != text.size() || port < 0 || port > 65534)
        throw std::runtime_error("initiate Agent API failed due to the error:strconv.Atoi: parsing \"" + text +
                                 "\": invalid syntax");
    return port;
}

std::shared_ptr<APIMode> StartAgentAPI(std::shared_ptr<AgentAPI> ops, const AgentAPISettings& s) {
    if (s.Certificate.empty()) throw std::runtime_error("missing certificate.");
    if (s.OAuth2URL.empty()) throw std::runtime_error("missing OAuth2 provider URL.");
    util::AgtLog(conf::REV);
    auto cert = std::make_shared<util::Cert>();
    cert->Version = conf::REV;
    if (s.PrivateKey.empty()) throw std::runtime_error("missing private key.");
    // Must come before the parts are built, since SubjectSerial is read from the loaded pair and
    // the passphrase returned here goes in with it.
    const std::string passphrase = cert->LoadKeypair(s.Certificate, s.PrivateKey);
    util::Url proxy;
    if (!s.Proxy.empty()) proxy = util::Url::Parse(s.Proxy);
    return std::make_shared<APIMode>(APIMode::Parts{cert, s.Port, s.OAuth2URL, cert->SubjectSerial(), passphrase,
                                                    proxy, s.TLS, s.App, std::move(ops),
                                                    FindAssetFolder(WEBUI_ASSETS, "index.html")});
}

std::shared_ptr<net::HttpServer> APIMode::Start(util::TaskGroup& tasks, const std::shared_ptr<net::ServeMux>& routes) {
    if (p_.OAuth2URL.empty()) throw std::runtime_error("missing OAuth2 Provider.");
    // Assets go straight to the file server and never reach Serve, which is where sign-in is asked
    // for.
    routes->handle(prefix_ + "assets/", net::stripPrefix(prefix_ + "assets/", net::fileServer(p_.Assets)), 0);
    // The handler owns a reference to this object, so it stays alive as long as the route table
    // holds the handler.
    routes->handle(prefix_, [self = shared_from_this()](net::ResponseWriter& w, net::Request& r) { self->Serve(w, r); });
    net::HttpServerOptions options;
    if (p_.TLS) {
        try {
            auto keys = p_.Cert->GetTLSConfigFromBase64Keys();
            options.tls = net::TlsContext::serverFromPem(keys.CertPem, keys.KeyPem);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("loading tls keypair exception. err:") + e.what());
        }
        options.readTimeout = TLS_TIMEOUT;
        options.writeTimeout = TLS_TIMEOUT;
    }
    std::shared_ptr<net::HttpServer> server;
    try {
        server = std::make_shared<net::HttpServer>(std::shared_ptr<const net::ServeMux>(routes), options);
        // Binding happens on the caller's thread, so a port that cannot be bound throws from
        // Start; only the serving loop moves to a task.
        server->listen(util::BindAddress(), p_.Port);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("failed launch in api mode. err:") + e.what());
    }
    // The task keeps its own reference to the server. By the time serve fails, Start may have
    // returned and no caller could catch the exception, so the failure is logged and the process
    // ended here.
    tasks.Start("api.APIMode.Start", [server] {
        try {
            server->serve();
        } catch (const std::exception& e) {
            util::PanicRecovery(
                std::make_exception_ptr(std::runtime_error(std::string("failed launch in api mode. err:") + e.what())),
                "api.APIMode.Start");
            util::Exit(1);
        }
    });
    util::InfoLog("The Agent API is now available via HTTP endpoints with port#", p_.Port);
    return server;
}

void InitAgentAPI(const conf::SettingsMap& m, OperationMaker maker) {
    auto apiTasks = util::TaskGroup::Make("api");
    auto providerTasks = util::TaskGroup::Make("oauth2");
    auto ops = std::make_shared<AgentAPI>(std::move(maker), apiTasks);
    // Read before the key pair is loaded, so a bad port is the first failure reported; the number
    // itself is needed only for the provider's port.
    const int port = APIPort(conf::GetText(m, "_ap"));
    auto mode = StartAgentAPI(ops, AgentAPISettingsFrom(m));
    OAuth2Settings provider = OAuth2SettingsFrom(m);
    // Replaces whatever port the settings gave the provider: with the API on 8080 it listens on
    // 8081.
    provider.Port = std::to_string(port + 1);
    provider.Assets = FindOAuth2Assets();
    auto apiRoutes = std::make_shared<net::ServeMux>();
    auto providerRoutes = std::make_shared<net::ServeMux>();
    OAuth2StartOptions providerOptions;
    // A borrowed pointer: providerRoutes stays in scope until the stops and joins at the end have
    // returned.
    providerOptions.Routes = providerRoutes.get();
    std::shared_ptr<net::HttpServer> apiServer, providerServer;
    // The interrupt is caught before either front end says it is available.
    core::WaitForInterrupt([&] {
        // A failure of either start ends the process inside this callback, so the code after the
        // wait can use both server pointers without a null check.
        try {
            apiServer = mode->Start(*apiTasks, apiRoutes);
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "api.APIMode.Start");
            util::Exit(1);
        }
        try {
            providerServer = StartOAuth2(provider, *providerTasks, providerOptions);
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "api.OAuth2Mode.Start");
            util::Exit(1);
        }
    });
    util::PanicRecovery(std::make_exception_ptr(std::runtime_error("system interrupted.")), "api.APIMode.Start");
    // One deadline for the whole way out: both front ends, every operation,
    // the front ends' tasks.
    const core::FireDeadline deadline(core::STOP_BOUND);
    // Left() is asked again at each step, so time spent by one is taken from the next. The front
    // ends stop first so that new requests do not hire while the operations are being fired; the
    // API's group is joined after FireAll because operations are started and stopped as its tasks.
    apiServer->stop(deadline.Left());
    providerServer->stop(deadline.Left());
    ops->FireAll(deadline);
    apiTasks->Join(deadline.Left());
    providerTasks->Join(deadline.Left());
}

}  // namespace tq::api
