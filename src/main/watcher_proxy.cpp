// Tasks: the proxy task (accept loop) with the server's thread per
// connection. Request threads read the instance table under its shared
// lock and count the requests routed in turn atomically.
#include "main/watcher.h"
#include "net/reverse_proxy.h"
#include "util/build_settings.h"
#include "util/log.h"

namespace tq::main {

namespace {

// Round robin over the ports deploy handed out: with InitPort 17990 and three instances, hits 0,
// 1, 2, 3 go to 17991, 17992, 17993, 17991. The table is not consulted, so an instance that is
// down keeps its turn. The first check also keeps the modulo from dividing by zero.
std::string inTurn(WatcherConfig& wc) {
    if (wc.NumInst <= 0) return "";
    const int64_t hit = wc.NumHit.fetch_add(1);
    util::DbgLog("wc.NumHit", hit + 1);
    return std::to_string(wc.InitPort + 1 + hit % wc.NumInst);
}

void handle(const WatcherConfigPtr& wc, net::ResponseWriter& w, net::Request& r) {
    const std::string& name = util::brand().HEADER_INST;
    const std::string value = r.header.get(name);
    util::InfoLog("the request is being proxied based on the header:", name, " instance:", value);
    const std::string port = ChooseInstancePort(*wc, value);
    if (port.empty()) {
        w.hijack().conn->close();  // nothing to forward to: no answer at all
        return;
    }
    net::proxyRequest(w, r, "localhost", port);
}

}  // namespace

std::string ChooseInstancePort(WatcherConfig& wc, const std::string& headerValue) {
    const std::string& name = util::brand().HEADER_INST;
    if (headerValue.empty()) {
        util::DbgLog("no header found. wanted:", name);
        return inTurn(wc);
    }
    const size_t colon = headerValue.find(':');
    if (colon == std::string::npos) {
        util::DbgLog("invalid header format.", headerValue);
        return inTurn(wc);
    }
    // The index lies between the first colon and the second, or the end: "a:2:x" and "a:2" both
    // give "2". It is looked up as text, so "02" does not find instance 2 and the request is
    // routed in turn.
    const size_t end = headerValue.find(':', colon + 1);
    const std::string index = headerValue.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
    if (auto info = wc.procList.Get(index)) return info->Port;
    util::DbgLog("no instance found. asked:", index);
    return inTurn(wc);
}

void ProxyReq(const WatcherConfigPtr& wc) {
    const std::string port = std::to_string(wc->InitPort);
    util::DbgLog("watcher is listening on port:", port);
    // The configuration owns the server through wc->proxy; a strong pointer in the handler would
    // close a cycle and neither would be freed.
    std::weak_ptr<WatcherConfig> weak = wc;
    auto server = std::make_shared<net::HttpServer>([weak](net::ResponseWriter& w, net::Request& r) {
        if (auto wc = weak.lock()) handle(wc, w, r);
    });
    try {
        // Listening happens on the caller's thread, so the port is bound before the task starts.
        // On failure wc->proxy stays null, which Stop checks for, and the instances run on without
        // a proxy.
        server->listen(util::BindAddress(), port);
    } catch (const std::exception& e) {
        util::ErrLog("watcher failed during launching the proxy service. err:", e.what());
        return;
    }
    wc->proxy = server;
    wc->tasks->Start("main.ProxyReq", [server] {
        try {
            server->serve();
        } catch (const std::exception& e) {
            util::ErrLog("watcher failed during launching the proxy service. err:", e.what());
        }
    });
}

}  // namespace tq::main
