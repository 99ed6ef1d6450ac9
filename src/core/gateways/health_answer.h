// The health answer the three gateway kinds give: their copies of their
// maps framed by the fields every gateway kind reports. On the HTTP
// connection's thread.
#pragma once

#include "conf/config.h"
#include "core/gateways/conn_counter.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tq::core {

// The gateway kinds' health answer: the role's copies of its maps between
// its usage counter and its identity (version, gateway id, reference id)
// with the connection count.
template <typename Api, typename... Copies>
void AnswerGatewayHealth(const Api& api, net::ResponseWriter& w, net::Request& r, const conf::Config& c,
                         const Copies&... copies) {
    api(w, r, *c.Report, copies..., c.Version, c.GatewayID, c.ReferenceID, ConnectionsSinceLaunch());
}

}  // namespace tq::core
