/*
 * Splits the address, dials it and wraps the connection as a stream for the caller. Whatever
 * throws on the way, splitting the address included, ends in the one catch, so a caller tests for
 * null instead of catching.
 */
#include "core/agents/resource_dial.h"

#include "net/addr.h"
#include "net/dial.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

StreamPtr DialResource(const std::string& address, const std::string& clientId, const std::string& bindId,
                       std::stop_token stop) {
    try {
        auto [host, port] = net::splitHostPort(address);
        auto resource = std::make_shared<TcpStream>(net::dial(host, port, util::ResourceDialTimeout(), stop));
        util::InfoLog("successful added resource (" + address + ") for clientId#" + clientId + " with bindId#" + bindId);
        return resource;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "addResourceInst");
        return nullptr;
    }
}

}  // namespace tq::core
