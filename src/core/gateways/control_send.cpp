/*
 * Checks that a control text fits a ping frame and sends it as one, reporting failure by a log
 * entry and false.
 */
#include "core/gateways/control_send.h"

#include <fmt/format.h>

#include "net/ws/frame.h"
#include "util/log.h"

namespace tq::core {

bool ControlFits(const char* code, const std::string& text, const std::string& bindId) {
    // A text of exactly the limit still fits. Ending the client is left to the caller.
    if (text.size() <= net::ws::kMaxControlPayload) return true;
    util::ErrLog(fmt::format("control message {} of {} bytes does not fit in a ping frame ({} at most). ending the "
                             "client of bind# {}.",
                             code, text.size(), net::ws::kMaxControlPayload, bindId));
    return false;
}

bool SendControl(const WSocketPtr& conn, const std::string& text) {
    try {
        conn->WriteMessage(net::ws::PingMessage, text);
        return true;
    } catch (const std::exception& e) {
        util::ErrLog(e);
        return false;
    }
}

}  // namespace tq::core
