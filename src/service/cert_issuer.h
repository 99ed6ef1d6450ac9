// The certificate issuer's receiving side: takes the request command's JSON
// at /<version>/certs, checks its fields, keeps it in the store and answers
// with a JSON receipt (signing is not done here). Handlers run on the HTTP
// server's connection threads and share only the store.
#pragma once

#include "net/serve_mux.h"
#include "store.h"

namespace tq::service {

// Registers the issuer's route (the agent version's path) on `mux`.
void RouteCertIssuer(net::ServeMux& mux, Store& store);

}  // namespace tq::service
