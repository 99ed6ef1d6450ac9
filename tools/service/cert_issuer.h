// The certificate issuer's stand-in: takes the request command's JSON at
// /<version>/certs, checks its fields (no request is sent, only the
// answers), records it and answers with a JSON receipt. Handlers run on the
// HTTP server's connection threads and share the record list under a mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/serve_mux.h"

namespace tq::service {

class CertIssuer {
public:
    // The receipt's id, or throws the reason the request is refused.
    std::string Record(const nlohmann::ordered_json& request);

private:
    mutable std::mutex mu_;
    std::vector<nlohmann::ordered_json> requests_;
};

// Registers the issuer's route (the agent version's path) on `mux`.
void RouteCertIssuer(net::ServeMux& mux);

}  // namespace tq::service
