// AgentAPI: the operations of the API mode on its list of operations, a
// read-write-locked map from operation id to "*" (made, not configured) or
// a configured operation. The operations run on the HTTP connection
// threads, any number at once; the lock is held for look-ups, inserts and
// removals only, never while answering, making, starting or stopping an
// operation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/agent_api_run.h"
#include "conf/settings_map.h"
#include "core/run/agent_intr.h"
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

// Ids that "initops" made and nobody configured are forgotten this long
// after they were made, and at most this many are kept (the oldest goes).
inline constexpr std::chrono::minutes NEW_OPERATION_LIFETIME{10};
inline constexpr size_t MAX_NEW_OPERATIONS = 256;
// An operation's name: at most this many bytes, no control characters.
inline constexpr size_t MAX_NAME_LENGTH = 64;
// How long a hire waits for the role's start before it answers "starting"
// (a client agent's file transfers run before its ports open).
inline constexpr std::chrono::seconds HIRE_WAIT{10};

class AgentAPI {
public:
    using Clock = std::chrono::system_clock;
    using NowFn = std::function<Clock::time_point()>;

    // Starts and stops operations as tasks of `tasks`.
    AgentAPI(OperationMaker maker, std::shared_ptr<util::TaskGroup> tasks, NowFn now = Clock::now,
             std::chrono::milliseconds hireWait = HIRE_WAIT)
        : maker_(std::move(maker)), tasks_(std::move(tasks)), now_(std::move(now)), hireWait_(hireWait) {}

    void Fire(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void GETConfig(net::ResponseWriter& w, net::Request& r, const std::string& id);
    // Runs the role's start, up to hireWait, and answers with what it came
    // to: "running", "starting" past the bound, or the start's failure
    // (a port that cannot be bound among them) with status 500.
    void Hire(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void InitOps(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void POSTConfig(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void PUTConfig(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void Resume(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void Status(net::ResponseWriter& w, net::Request& r, const std::string& id);
    void Suspend(net::ResponseWriter& w, net::Request& r, const std::string& id);

    // Every operation of the process: [{"id","name","state","role"}], in id
    // order; state "new", "configured", "starting" or "running"; a running
    // one adds what Summary tells of it, a configured one whose last start
    // failed what FailedStart tells.
    void List(net::ResponseWriter& w, net::Request& r);
    // Removes an operation whatever its state, stopping it when it runs.
    void Delete(net::ResponseWriter& w, net::Request& r, const std::string& id);
    // Gives an operation the form value "name" as its name ("" removes it).
    void Rename(net::ResponseWriter& w, net::Request& r, const std::string& id);
    // The role's own health answer.
    void Health(net::ResponseWriter& w, net::Request& r, const std::string& id);
    // The role's own figures in the metrics text format.
    void Metrics(net::ResponseWriter& w, net::Request& r, const std::string& id);

    // Stops every operation, side by side, within `deadline`, and empties
    // the list (the process is ending).
    void FireAll(const core::FireDeadline& deadline);

private:
    struct Entry {
        std::string Name;
        Clock::time_point Made;
        std::shared_ptr<RunningRole> Ops;  // null: "*"
    };
    // Absent: not listed; null: "*"; otherwise the configured operation.
    struct Found {
        bool listed = false;
        std::shared_ptr<RunningRole> ops;
    };
    Found find(const std::string& id) const;
    // Forgets the ids never configured that are past their lifetime, then
    // the oldest of them until `room` more fit. Under the exclusive lock.
    void sweepLocked(Clock::time_point now, size_t room);
    // Removes `id` when it still holds `ops`; false when it does not.
    bool remove(const std::string& id, const std::shared_ptr<RunningRole>& ops);
    // The configured role of `id` whose own answer is shown; null when the
    // refusal has been written (404 for an id not listed).
    std::shared_ptr<core::AgentIntr> shownRole(net::ResponseWriter& w, const std::string& id) const;

    const OperationMaker maker_;
    const std::shared_ptr<util::TaskGroup> tasks_;
    const NowFn now_;
    const std::chrono::milliseconds hireWait_;
    mutable std::shared_mutex mu_;
    std::map<std::string, Entry> AgentOpsList;
};

// {"status":"<status>"} with status 200.
void WriteStatus(net::ResponseWriter& w, const std::string& status);

// The settings record's JSON as the API shows it: the token members hold
// "********" when set, so no answer carries a secret.
std::string ShownConfig(const conf::Config& c);

}  // namespace tq::api
