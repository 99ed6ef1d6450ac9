// AgentAPI: the operations of the API mode on its list of operations, a
// read-write-locked map from operation id to "*" (made, not configured) or
// a configured operation. The operations run on the HTTP connection
// threads, any number at once; the lock is held for look-ups, inserts and
// removals only, never while answering, making, starting or stopping an
// operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/agent_api_run.h"
#include "conf/settings_map.h"
#include "core/agent_intr.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "util/tasks.h"

namespace tq::api {

// How a configuration becomes a role; given by the driver, which owns the
// configuration template and the role records.
struct OperationMaker {
    // The JSON configuration read against the template; throws its failure.
    std::function<conf::SettingsMap(const std::string& json)> Decode;
    // The settings record and role record of a settings map; throws.
    std::function<std::shared_ptr<core::AgentIntr>(const conf::SettingsMap&)> Make;
};

class AgentAPI {
public:
    // Starts and stops operations as tasks of `tasks`.
    AgentAPI(OperationMaker maker, std::shared_ptr<util::TaskGroup> tasks)
        : maker_(std::move(maker)), tasks_(std::move(tasks)) {}

    void Fire(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void GETConfig(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void Hire(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void InitOps(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void POSTConfig(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void PUTConfig(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void Resume(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void Status(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void Suspend(net::ResponseWriter& w, net::Request& r, const std::string& id);

    // Every operation of the process: [{"id","state","role"}], in id order;
    // state "new", "configured" or "running".
    void List(net::ResponseWriter& w, net::Request& r);
    // The role's own health answer.
    void Health(net::ResponseWriter& w, net::Request& r, const std::string& id);
    // The role's own figures in the metrics text format.
    void Metrics(net::ResponseWriter& w, net::Request& r, const std::string& id);

    // Stops every operation and empties the list (the process is ending).
    void FireAll();

private:
    // Absent: not listed; null: "*"; otherwise the configured operation.
    struct Found {
        bool listed = false;
        std::shared_ptr<RunningRole> ops;
    };
    Found find(const std::string& id) const;
    // The configured role of `id` whose own answer is shown; null when the
    // refusal has been written (404 for an id not listed).
    std::shared_ptr<core::AgentIntr> shownRole(net::ResponseWriter& w, const std::string& id) const;

    const OperationMaker maker_;
    const std::shared_ptr<util::TaskGroup> tasks_;
    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<RunningRole>> AgentOpsList;
};

// {"status":"<status>"} with status 200.
void WriteStatus(net::ResponseWriter& w, const std::string& status);

// The settings record's JSON as the API shows it: the token members hold
// "********" when set, so no answer carries a secret.
std::string ShownConfig(const conf::Config& c);

}  // namespace tq::api
