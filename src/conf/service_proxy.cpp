#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>

#include "conf/service_calls.h"
#include "util/log.h"

namespace tq::conf {

namespace {

// Text of the host's first address; nullopt when the name does not resolve.
std::optional<std::string> firstAddress(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    char text[NI_MAXHOST];
    if (getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<util::Url> ProxySetting(const Config& c) {
    // The host name without port or IPv6 brackets, so literal addresses resolve.
    const std::string host = c.Proxy.Hostname();
    if (c.Proxy.Host.empty() || host.empty()) return std::nullopt;
    auto address = firstAddress(host);
    if (!address) return std::nullopt;
    util::InfoLog("proxy serivce (" + *address + ") is found.");
    return c.Proxy;
}

std::function<std::optional<std::string>(const std::string&)> DialProxy(ConfigPtr c) {
    return [c = std::move(c)](const std::string&) -> std::optional<std::string> {
        auto proxy = ProxySetting(*c);
        if (proxy) return proxy->String();
        // A proxy that was asked for and cannot be found fails the dial: going
        // direct instead would pass by whatever the proxy is there for.
        if (!c->Proxy.Host.empty()) throw std::runtime_error("proxy host " + c->Proxy.Host + " cannot be resolved.");
        return std::nullopt;
    };
}

}  // namespace tq::conf
