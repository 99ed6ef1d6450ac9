/*
 * Takes snapshots of a running role and writes them out as JSON. Each Init function fills a record
 * from its arguments, the process's memory figures, its id and an external address; the record's
 * ToJSON later turns that into an object. The containers are copied at fill time, while the usage
 * report is held by pointer and read only in ToJSON, so its figures can be newer than the rest.
 * Since ordered_json keeps insertion order, the order of the statements in each ToJSON is the
 * order of the keys in the output.
 */
#include "api/system_records.h"

#include <unistd.h>

#include <cmath>

#include "util/host_addrs.h"
#include "util/log.h"

namespace tq::api {

using nlohmann::ordered_json;

namespace {

template <typename T>
ordered_json listJSON(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    ordered_json a = ordered_json::array();
    for (const auto& e : items) a.push_back(e.ToJSON());
    return a;
}

ordered_json sessionsJSON(const std::map<std::string, core::SessionDetails>& sessions) {
    // Starts as an object so that no sessions gives {} rather than null. The map is walked in key
    // order, so sessions appear sorted by id.
    ordered_json o = ordered_json::object();
    for (const auto& [id, s] : sessions) o[id] = s.ToJSON();
    return o;
}

// A record whose pointer was never set writes a default-constructed report, so the "Report" key is
// present with its usual shape.
ordered_json reportJSON(const schema::Report* r) { return r ? r->ToJSON() : schema::Report().ToJSON(); }

// A failed address lookup is logged and replaced, so it does not cost the caller the whole
// snapshot.
std::string externalIPOrZero() {
    try {
        return util::ExternalIP();
    } catch (const std::exception& e) {
        util::ErrLog(e.what());
        return "0.0.0.0";
    }
}

int64_t pid() { return static_cast<int64_t>(::getpid()); }

}  // namespace

void AppendMemoryJSON(ordered_json& j, const util::MemStats& m) {
    // Rounds to the nearest integer, halves away from zero, so 2.5 becomes 3; the cast makes JSON
    // print it without a decimal point.
    auto whole = [](double v) { return static_cast<int64_t>(std::llround(v)); };
    j["Alloc"] = whole(m.Alloc);
    j["TotalAlloc"] = whole(m.TotalAlloc);
    j["Sys"] = whole(m.Sys);
    j["Lookups"] = whole(m.Lookups);
    j["Mallocs"] = whole(m.Mallocs);
    j["Frees"] = whole(m.Frees);
    j["HeapAlloc"] = whole(m.HeapAlloc);
    j["HeapSys"] = whole(m.HeapSys);
    j["HeapIdle"] = whole(m.HeapIdle);
    j["HeapInuse"] = whole(m.HeapInuse);
    j["HeapReleased"] = whole(m.HeapReleased);
    j["HeapObjects"] = whole(m.HeapObjects);
}

ordered_json System::ToJSON() const {
    ordered_json j = ordered_json::object();
    // The memory figures become keys of this same object, not a nested one, so no other key here
    // may reuse their names.
    AppendMemoryJSON(j, Memory);
    j["Report"] = reportJSON(Report);
    j["Version"] = Version;
    j["IP"] = IP;
    j["PID"] = PID;
    j["AID"] = AID;
    return j;
}

ordered_json SystemSrv::ToJSON() const {
    ordered_json j = ordered_json::object();
    AppendMemoryJSON(j, Memory);
    j["Report"] = reportJSON(Report);
    j["ServerPool"] = listJSON(ServerPool);
    j["SConnList"] = listJSON(SConnList);
    j["Version"] = Version;
    j["IP"] = IP;
    j["PID"] = PID;
    j["AID"] = AID;
    j["GatewayURL"] = GatewayURL;
    return j;
}

ordered_json SystemGwy::ToJSON() const {
    // A braced list of pairs that each start with a string is built as an object, not as an array
    // of arrays.
    ordered_json j = {{"Version", Version}, {"GatewayID", GatewayID}, {"RefID", RefID}, {"IP", IP}, {"PID", PID}};
    j["NumOfConnSinceLaunch"] = NumOfConnSinceLaunch;
    j["Sessions"] = sessionsJSON(Sessions);
    j["SuperConns"] = listJSON(SuperConns);
    j["ClientPool"] = listJSON(ClientPool);
    AppendMemoryJSON(j, Memory);
    j["Report"] = reportJSON(Report);
    return j;
}

ordered_json SystemGWServer::ToJSON() const {
    // Same layout as SystemGwy's output except that there is no "SuperConns" key; a key shared by
    // both has to be changed in both places.
    ordered_json j = {{"Version", Version}, {"GatewayID", GatewayID}, {"RefID", RefID}, {"IP", IP}, {"PID", PID}};
    j["NumOfConnSinceLaunch"] = NumOfConnSinceLaunch;
    j["Sessions"] = sessionsJSON(Sessions);
    j["ClientPool"] = listJSON(ClientPool);
    AppendMemoryJSON(j, Memory);
    j["Report"] = reportJSON(Report);
    return j;
}

System InitSystemDetails(const schema::Report& report, const std::string& version, const std::string& id) {
    System s;
    s.Memory = util::ReadMemStats();
    // Keeps the address of the caller's report. A temporary would bind to this parameter too and
    // leave the pointer dangling once the call's full expression ends.
    s.Report = &report;
    s.Version = version;
    s.IP = externalIPOrZero();
    s.PID = pid();
    s.AID = id;
    return s;
}

SystemSrv InitSystemSrvDetails(const schema::Report& report, const std::vector<core::ServerPool>& pool,
                               const std::vector<core::ServerSConnList>& superConns, const std::string& version,
                               const std::string& id, const std::string& gatewayURL) {
    SystemSrv s;
    s.Memory = util::ReadMemStats();
    s.Report = &report;
    // Copies both lists, so later changes to the caller's vectors do not show in the record.
    s.ServerPool = pool;
    s.SConnList = superConns;
    s.Version = version;
    s.IP = externalIPOrZero();
    s.PID = pid();
    s.AID = id;
    s.GatewayURL = gatewayURL;
    return s;
}

SystemGwy InitSystemGwyDetails(const schema::Report& report, const std::map<std::string, core::SessionDetails>& sessions,
                               const std::vector<core::SuperConns>& superConns,
                               const std::vector<core::ClientPool>& clientPool, const std::string& version,
                               const std::string& gatewayId, const std::string& referenceId, int64_t connections) {
    SystemGwy s;
    s.Version = version;
    s.GatewayID = gatewayId;
    s.RefID = referenceId;
    s.IP = externalIPOrZero();
    s.PID = pid();
    s.NumOfConnSinceLaunch = connections;
    s.Sessions = sessions;
    s.SuperConns = superConns;
    s.ClientPool = clientPool;
    // Read after the sessions and lists have been copied, whereas InitSystemSrvDetails reads the
    // figures before its copies.
    s.Memory = util::ReadMemStats();
    s.Report = &report;
    return s;
}

SystemGWServer InitSystemGWServerDetails(const schema::Report& report,
                                         const std::map<std::string, core::SessionDetails>& sessions,
                                         const std::vector<core::ClientPool>& clientPool, const std::string& version,
                                         const std::string& gatewayId, const std::string& referenceId,
                                         int64_t connections) {
    SystemGWServer s;
    s.Version = version;
    s.GatewayID = gatewayId;
    s.RefID = referenceId;
    // The lookup runs anew for each snapshot; its result is not kept between calls.
    s.IP = externalIPOrZero();
    s.PID = pid();
    s.NumOfConnSinceLaunch = connections;
    s.Sessions = sessions;
    s.ClientPool = clientPool;
    s.Memory = util::ReadMemStats();
    s.Report = &report;
    return s;
}

}  // namespace tq::api
