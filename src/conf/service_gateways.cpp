// Task: one per ExchangeGatewayList call, sharing the caller's record (read only).
#include "conf/service_calls.h"
#include "conf/service_metrics.h"
#include "conf/service_request.h"
#include "util/log.h"

namespace tq::conf {

// The task owns the record pointer, the body and the handshake through its captures, so the caller
// need not keep them alive. std::nullopt is the answer on failure, which the caller sees as a
// closed queue.
Answer<schema::GatewayMap> ExchangeGatewayList(ConfigPtr c, std::string body, std::string handshake) {
    return detail::startCall<schema::GatewayMap>(
        "ExchangeGatewayList", std::nullopt,
        detail::Metered(
            c, "gateway_list",
            [c, body = std::move(body), handshake = std::move(handshake)]() -> std::optional<schema::GatewayMap> {
            auto req = detail::serviceRequest(*c, "POST", "/api/gateways", detail::Auth::Bearer, c->OAuthToken(), body);
            req.Header.set("Content-Type", "application/json");
            auto report =
                schema::GatewayReport::Parse(detail::requestOrFail(*c, req, "gateway info exchange call failed."));
            // Refused before the comparison, so an empty value can never count as proof, not even
            // against an empty handshake.
            if (report.EncryptedData.empty()) {
                util::DbgLog("service decryption failed: no encrypted data specified in the response.", report);
                return std::nullopt;
            }
            // Only the holder of the certificate's key can give the value back.
            if (report.EncryptedData != handshake) {
                util::DbgLog("the service is invalid: encrypted data mismatched.", report);
                return std::nullopt;
            }
            // The explicit move is needed: a member of a local is not moved by a plain return, so
            // the whole gateway map would be copied.
            return std::move(report.GatewayList);
        }));
}

}  // namespace tq::conf
