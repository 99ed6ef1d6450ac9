/*
 * Turns a failed dial into one readable line, rethrowing the stored exception to sort it by type.
 */
#include "core/agents/dial_failure.h"

#include "net/ws/error.h"
#include "util/trim.h"

namespace tq::core {

namespace {

// Limits how much of the gateway's answer reaches the message; the cut comes before the trimming.
constexpr size_t kShownBody = 512;

}  // namespace

std::string DialFailureText(const std::exception_ptr& failure, const std::string& what) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::ws::HandshakeError& e) {
        // Status 0 means there is no HTTP status to report, so it reads as unreachable rather than
        // refused.
        if (e.status() != 0)
            return "the gateway refused the " + what + " with status " + std::to_string(e.status()) + ": " +
                   util::TrimSpace(e.body().substr(0, kShownBody));
        return std::string("the gateway cannot be reached: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("the gateway cannot be reached: ") + e.what();
    } catch (...) {
        return "the " + what + " could not be opened";
    }
}

}  // namespace tq::core
