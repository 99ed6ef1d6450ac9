/*
 * Derives from a role's settings the ports it would open, then tries each by binding it for a
 * moment. An unrecognised role yields an empty list, so nothing is reported busy for it.
 */
#include "api/agent_api_ports.h"

#include "net/listener.h"
#include "util/build_settings.h"
#include "util/trim.h"

namespace tq::api {

namespace {

void addList(std::vector<std::string>& out, const std::string& list) {
    for (auto& port : util::CommaItems(list)) out.push_back(std::move(port));
}

}  // namespace

std::vector<std::string> ListenPorts(const conf::Config& c) {
    std::vector<std::string> out;
    const std::string& role = c.ClientType;
    if (role == "client") {
        addList(out, c.ResourcePorts);
        addList(out, c.LocalPort);
    } else if (role == "gateway") {
        // Over TLS the gateway listens on its local port, otherwise on the gateway port.
        addList(out, !c.TLSKeyDir.empty() && !c.TLSCrtDir.empty() ? c.LocalPort : c.FuseModePort);
    } else if (role == "gw:client") {
        addList(out, c.FuseModePort);
        addList(out, c.LocalPort);
    } else if (role == "gw:server") {
        addList(out, c.FuseModePort);
    }
    if (role == "client" || role == "server") addList(out, c.HealthPort);
    return out;
}

std::string BusyPort(const conf::Config& c) {
    for (const auto& port : ListenPorts(c)) {
        try {
            // The probe is closed at once to leave the port to the role, so the answer holds for
            // this moment only.
            net::Listener::listen(util::BindAddress(), port)->close();
        } catch (const std::exception&) {
            // Whatever the reason for the failed bind, the first port that throws is returned and
            // later ones go untried.
            return port;
        }
    }
    return "";
}

}  // namespace tq::api
