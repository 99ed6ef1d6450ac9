// tq-service: the management service and its OAuth2 token endpoint, on a
// store (SQLite or PostgreSQL), and its admin command line. Tasks: the HTTP
// server's accept thread and one thread per connection, all sharing one
// Service and its Store; the main thread waits for SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin.h"
#include "admin_page.h"
#include "conf/config.h"
#include "net/http_server.h"
#include "seed.h"
#include "service.h"
#include "service_log.h"
#include "store_schema.h"
#include "util/base64.h"
#include "util/cert.h"
#include "util/metrics.h"

namespace {

using namespace tq;

constexpr const char* kUsage =
    "usage: tq-service -config FILE              run the service\n"
    "       tq-service -config FILE admin ...    manage its store (admin --help lists the commands)\n";

// `config` can be empty only together with `admin`; commandLine ends the process otherwise.
struct CommandLine {
    std::string config;
    bool admin = false;
    std::vector<std::string> adminArgs;
};

CommandLine commandLine(int argc, char** argv) {
    CommandLine c;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "-help" || a == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        // Everything after "admin" is handed on unparsed, so -config must stand before it:
        // "-config f admin x y" gives the admin arguments x and y.
        if (a == "admin") {
            c.admin = true;
            c.adminArgs.assign(argv + i + 1, argv + argc);
            break;
        }
        // The next argument is taken as the file name whatever it looks like. A trailing "-config"
        // with nothing after it fails this test, matches no prefix below either, and ends as an
        // unknown argument with status 2.
        if ((a == "-config" || a == "--config") && i + 1 < argc) {
            c.config = argv[++i];
            continue;
        }
        bool matched = false;
        // rfind with position 0 can match only at the start, so it is a prefix test.
        // "-config=a.json" loses its first 8 characters and leaves "a.json".
        for (const char* prefix : {"-config=", "--config="})
            if (a.rfind(prefix, 0) == 0) c.config = a.substr(std::strlen(prefix)), matched = true;
        if (!matched) {
            std::cerr << "tq-service: unknown argument " << a << "\n" << kUsage;
            std::exit(2);
        }
    }
    // An admin call may go on without a file, since main raises that error only when the settings
    // are asked for.
    if (c.config.empty() && !c.admin) {
        std::cerr << kUsage;
        std::exit(2);
    }
    return c;
}

std::string dbPassword() {
    const char* v = std::getenv("TQ_SERVICE_DB_PASSWORD");
    // An unset variable becomes empty text, because a std::string must not be built from a null
    // pointer.
    return v ? v : "";
}

std::shared_ptr<const util::Cert> loadProvider(const service::ServiceSettings& s) {
    // Null stands for "no provider configured" and is passed on to the Service as such; a
    // configured file that cannot be loaded stops the start instead.
    if (s.ProviderCertFile.empty()) return nullptr;
    auto cert = std::make_shared<util::Cert>();
    try {
        cert->LoadPublicCrt(util::Base64Encode(service::ReadTextFile(s.ProviderCertFile)));
    } catch (const std::exception& e) {
        throw std::runtime_error("provider certificate " + s.ProviderCertFile + ": " + e.what());
    }
    return cert;
}

// The key may be legacy-encrypted under the identity's passphrase; other key
// forms are left to the TLS library.
std::shared_ptr<net::TlsContext> tlsContext(const service::ServiceSettings& s, const std::string& passphrase) {
    // Read outside the try, so an unreadable certificate file fails the start rather than leading
    // to the fallback.
    const std::string certPem = service::ReadTextFile(s.TlsCertFile);
    try {
        // The key is decrypted here and passed on as PEM text in memory. Any failure in these two
        // steps, not only a wrong passphrase, leads to the fallback that loads both files
        // directly.
        auto key = util::parsePvtKey(service::ReadTextFile(s.TlsKeyFile), passphrase);
        return net::TlsContext::serverFromPem(certPem, util::RsaKeyPem(key.get()));
    } catch (const std::exception&) {
        return net::TlsContext::serverFromFiles(s.TlsCertFile, s.TlsKeyFile);
    }
}

// Settings, identity, provider and store are all loaded before the server listens, so a fault in
// any of them reaches main as an exception and the process exits with 1. Once serving has begun,
// the function ends only through _Exit.
int run(const std::string& path) {
    auto settings = service::ServiceSettings::Load(path);
    std::string passphrase;
    if (!settings.IdentityPassphraseEnv.empty()) {
        const char* v = std::getenv(settings.IdentityPassphraseEnv.c_str());
        passphrase = v ? v : "";
    }
    auto key = service::HandshakeKey::Load(settings.IdentityCertFile, settings.IdentityKeyFile, passphrase);
    auto provider = loadProvider(settings);
    auto store = service::Store::Open(settings.Store, dbPassword());
    // Done before listening, so the tokens, agents and clients of the file are in place for the
    // first request.
    service::ApplySettings(*store, settings);
    service::Log("store", store->Describe(), "at schema version", service::SchemaVersion());

    net::HttpServerOptions options;
    options.readTimeout = std::chrono::seconds(30);
    options.writeTimeout = std::chrono::seconds(30);
    // 1 << 20 is 1,048,576 bytes, that is 1 MiB.
    options.maxBodyBytes = 1 << 20;
    const bool tls = !settings.TlsCertFile.empty();
    if (tls) options.tls = tlsContext(settings, passphrase);

    // Copied because `settings` is moved into the Service below, while these are still needed for
    // listening and logging.
    const std::string host = settings.ListenHost, port = settings.ListenPort, zone = settings.Zone;
    auto mux = std::make_shared<net::ServeMux>();
    service::AdminPage page(*store, settings.AdminTokenSha256, settings.GatewayExpirySeconds);
    page.Route(*mux);
    // `settings`, `key` and `provider` are moved from here; nothing after this line may read them.
    // The store is passed by reference and stays owned by this function.
    service::Service svc(std::move(settings), std::move(key), std::move(provider), *store);
    svc.Route(*mux);
    net::HttpServer server(mux->handler(), options);
    // Called on this thread, so an exception from it still counts as a failed start, and the port
    // can be logged before serving begins.
    server.listen(host, port);
    service::Log("tq-service for zone", zone, "listening on",
                 host + ":" + server.port(), tls ? "(https)" : "(http)");
    // The detached thread uses `server` on this function's stack. That holds because run does not
    // return after this point: both ways out are _Exit.
    std::thread([&server] {
        try {
            server.serve();
        } catch (const std::exception& e) {
            service::Log("serving failed:", e.what());
            // The main thread is blocked in sigwait and would not notice that serving ended, so
            // the whole process is stopped from here.
            std::_Exit(1);
        }
    }).detach();

    // These must be the signals main has blocked: sigwait needs them blocked, or their default
    // action could end the process first.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    int sig = 0;
    sigwait(&stop, &sig);
    service::Log("stopping on signal", sig);
    std::cout.flush();
    // _Exit runs no destructors, so the server and the store are not torn down under connection
    // threads still at work. It does not flush streams either, hence the flush before it.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so only sigwait receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // A new thread inherits the mask of its creator, so the threads started later have both
    // signals blocked too.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a store write fail (and the report is not
    // granted) instead of ending the service.
    std::signal(SIGXFSZ, SIG_IGN);
    const CommandLine cl = commandLine(argc, argv);
    util::metrics::SetBuildVersion(conf::REV);
    // The settings are passed as a callback, so the file is read, or its absence reported, only
    // when Run asks for it.
    if (cl.admin)
        return service::admin::Run(
            cl.adminArgs,
            [&] {
                if (cl.config.empty()) throw std::runtime_error("-config FILE is required: its store is the one managed");
                return service::ServiceSettings::Load(cl.config);
            },
            std::cout, std::cerr);
    try {
        return run(cl.config);
    } catch (const std::exception& e) {
        service::Log("start failed:", e.what());
        return 1;
    }
}
