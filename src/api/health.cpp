/*
 * Answers a health request by building the role's record from the snapshot passed in, turning it
 * into JSON and writing it with status 200. The four public functions differ in the record they
 * build and share one writer. The record and its JSON are complete before the writer touches the
 * response, so a throw while building them leaves nothing half sent.
 */
#include "api/health.h"

#include "api/system_records.h"

namespace tq::api {

namespace {

// Text that is not valid UTF-8 is replaced rather than failing, so the
// answer always carries the snapshot.
void answer(net::ResponseWriter& w, const nlohmann::ordered_json& j) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    // Indent -1 gives one compact line, and the false leaves non-ASCII characters unescaped. With
    // the library's default strict handler a bad byte would throw here, after status 200 has been
    // written.
    w.write(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

void HealthCheck(net::ResponseWriter& w, const net::Request&, const schema::Report& report,
                 const std::string& version, const std::string& id) {
    answer(w, InitSystemDetails(report, version, id).ToJSON());
}

void HealthCheckSrv(net::ResponseWriter& w, const net::Request&, const schema::Report& report,
                    const std::vector<core::ServerPool>& pool, const std::vector<core::ServerSConnList>& superConns,
                    const std::string& version, const std::string& id, const std::string& gatewayURL) {
    answer(w, InitSystemSrvDetails(report, pool, superConns, version, id, gatewayURL).ToJSON());
}

// Version, gateway id and reference id are adjacent strings, so the compiler accepts them swapped;
// keep their order the same as in the Init call.
void HealthCheckGwy(net::ResponseWriter& w, const net::Request&, const schema::Report& report,
                    const std::map<std::string, core::SessionDetails>& sessions,
                    const std::vector<core::SuperConns>& superConns, const std::vector<core::ClientPool>& clientPool,
                    const std::string& version, const std::string& gatewayId, const std::string& referenceId,
                    int64_t connections) {
    answer(w, InitSystemGwyDetails(report, sessions, superConns, clientPool, version, gatewayId, referenceId,
                                   connections)
                  .ToJSON());
}

void HealthCheckGWServer(net::ResponseWriter& w, const net::Request&, const schema::Report& report,
                         const std::map<std::string, core::SessionDetails>& sessions,
                         const std::vector<core::ClientPool>& clientPool, const std::string& version,
                         const std::string& gatewayId, const std::string& referenceId, int64_t connections) {
    answer(w, InitSystemGWServerDetails(report, sessions, clientPool, version, gatewayId, referenceId, connections)
                  .ToJSON());
}

}  // namespace tq::api
