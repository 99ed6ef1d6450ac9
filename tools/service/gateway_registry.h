// The gateway instances tq-service learnt from usage reports, keyed by
// gateway key ("gtwId:refId"). Any thread.
#pragma once

#include <mutex>
#include <string>

#include "schema/gateway_report.h"

namespace tq::service {

class GatewayRegistry {
public:
    // Adds or refreshes an instance; the first registration's time is kept.
    void Register(const std::string& gatewayId, const std::string& referenceId, const std::string& zone,
                  const std::string& routingUrl);
    // The instances of one zone, CFURL being the address each reported.
    schema::GatewayMap InZone(const std::string& zone) const;

private:
    mutable std::mutex mu_;
    schema::GatewayMap instances_;
};

}  // namespace tq::service
