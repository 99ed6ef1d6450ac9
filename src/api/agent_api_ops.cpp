// Tasks: the start of each hired operation (its role's Hire, then its jobs,
// waited for up to the hire's bound) and the stop of each fired one, tasks
// of the API's group; they share the operation's RunningRole, which
// serialises the two.
#include "api/agent_api_ops.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/agent_api_summary.h"
#include "conf/oneshot.h"
#include "core/run/health_access.h"
#include "core/run/health_endpoint.h"
#include "util/panic.h"
#include "util/trim.h"

namespace tq::api {

namespace {

using core::ErrResponse;

// The shared refusal for an id that is not listed, or no longer is. GETConfig asks for 401; the
// other callers keep the default 500.
void unauthorised(net::ResponseWriter& w, int status = 500) {
    ErrResponse(w, status, "operation unauthorised.", "operation unauthorised.");
}
void notConfigured(net::ResponseWriter& w) { ErrResponse(w, 500, "agent operation not found", "operation not found"); }

void writeJSON(net::ResponseWriter& w, const std::string& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(body);
}

// Assigning through the key replaces a setting of the same name, so a value sent by the caller
// does not survive.
void addSetting(conf::SettingsMap& m, const std::string& key, const std::string& value) {
    m[key] = std::make_shared<conf::Setting>(conf::Setting{key, value});
}

// The request a role's health handler is given: the credentials the role
// itself would accept when it demands them, none of the API caller's.
net::Request healthRequest(const conf::Config& c) {
    net::Request r;
    r.method = "GET";
    r.target = r.path = r.rawPath = "/health";
    if (!c.HealthAuth) return r;
    const bool agent = c.ClientType == "client" || c.ClientType == "server";
    // The clients and servers identify themselves with id and secret; the other types send their
    // OAuth token after the word "Basic".
    r.header.set("Authorization",
                 agent ? net::basicAuthValue(c.ClientId, c.ClientSecret) : "Basic " + c.OAuthToken());
    return r;
}

const char* stateName(RunningRole::State s) {
    switch (s) {
        case RunningRole::State::Configured:
            return "configured";
        case RunningRole::State::Starting:
            return "starting";
        case RunningRole::State::Running:
            return "running";
        case RunningRole::State::Stopped:
            break;
    }
    return "stopped";  // fired a moment ago, leaving the list
}

}  // namespace

void WriteStatus(net::ResponseWriter& w, const std::string& status) {
    writeJSON(w, nlohmann::json{{"status", status}}.dump());
}

// Works on the JSON copy, so the configuration keeps its real secrets. An empty secret stays
// empty, which lets a reader tell "not set" from "hidden". The replace handler matters because
// dump would otherwise throw on text that is not valid UTF-8.
std::string ShownConfig(const conf::Config& c) {
    auto j = c.ToJSON();
    for (const char* secret : {"oauthToken", "basicToken"})
        if (j.contains(secret) && j[secret].is_string() && !j[secret].get<std::string>().empty()) j[secret] = "********";
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Tells three cases apart: not listed, listed without a configuration (ops is null), and
// configured. The shared pointer keeps the operation alive after the lock is released, but the
// entry may be gone or replaced by then, so whoever changes the list must check again under the
// lock.
AgentAPI::Found AgentAPI::find(const std::string& id) const {
    std::shared_lock lk(mu_);
    auto it = AgentOpsList.find(id);
    if (it == AgentOpsList.end()) return {};
    return {true, it->second.Ops};
}

// The caller must hold mu_ exclusively. Only entries without a configuration are dropped, first
// those past their lifetime, then the oldest until `room` more fit under the limit. With a limit
// of 10, 10 fresh entries and room 1, one is erased.
void AgentAPI::sweepLocked(Clock::time_point now, size_t room) {
    std::vector<std::pair<Clock::time_point, std::string>> fresh;
    for (auto it = AgentOpsList.begin(); it != AgentOpsList.end();) {
        if (it->second.Ops) {
            ++it;
        } else if (now - it->second.Made >= NEW_OPERATION_LIFETIME) {
            it = AgentOpsList.erase(it);
        } else {
            fresh.emplace_back(it->second.Made, it->first);
            ++it;
        }
    }
    // This return also guards the unsigned subtraction below, which would wrap to a huge count
    // when the sum is under the limit.
    if (fresh.size() + room <= MAX_NEW_OPERATIONS) return;
    // Pairs sort by time first, so the front holds the oldest entries; equal times fall back to
    // the id.
    std::sort(fresh.begin(), fresh.end());
    for (size_t i = 0; i < fresh.size() + room - MAX_NEW_OPERATIONS; ++i) AgentOpsList.erase(fresh[i].second);
}

// Erases the entry only if it still holds the operation the caller saw. Of two requests firing the
// same operation one gets true, and an operation configured in the meantime is not dropped
// unnoticed. A null `ops` matches an entry that has no configuration yet.
bool AgentAPI::remove(const std::string& id, const std::shared_ptr<RunningRole>& ops) {
    std::unique_lock lk(mu_);
    auto it = AgentOpsList.find(id);
    if (it == AgentOpsList.end() || it->second.Ops != ops) return false;
    AgentOpsList.erase(it);
    return true;
}

void AgentAPI::InitOps(net::ResponseWriter& w, net::Request&, const std::string& id) {
    {
        std::unique_lock lk(mu_);
        const auto now = now_();
        // Room for one is made before the insertion, so the new entry is not itself a candidate
        // for the sweep and the limit holds with it included.
        sweepLocked(now, 1);
        AgentOpsList[id] = Entry{"", now, nullptr};
    }
    // The answer has no body; the new id travels in a header.
    w.header().set("X-Operation-Id", id);
}

// The configuration is decoded and the operation built without the lock, so slow or bad input does
// not hold up other requests. The id is therefore looked up twice, first to refuse early and again
// under the lock when the operation is put in place.
void AgentAPI::POSTConfig(net::ResponseWriter& w, net::Request& r, const std::string& id) {
    try {
        if (!find(id).listed) return unauthorised(w);
        std::shared_ptr<RunningRole> made;
        try {
            conf::SettingsMap m = maker_.Decode(r.body);
            // A one-shot command would end the whole process, not make a role.
            if (conf::OneShotRequested(m))
                return ErrResponse(w, 400, "one-shot commands are not agent operations.", "unsupported");
            // Set after decoding, so these two values win over any the request body brought along.
            addSetting(m, "status", "verified");
            addSetting(m, "opsId", id);
            // The factory holds its own copies of the maker and the settings, so it does not
            // depend on this request still being there when it is called.
            made = std::make_shared<RunningRole>([make = maker_.Make, m] { return make(m); });
        } catch (const std::exception& e) {
            // The caller's configuration is refused, not the API failing.
            return ErrResponse(w, 400, e.what(), e.what());
        }
        std::shared_ptr<RunningRole> replaced;
        {
            std::unique_lock lk(mu_);
            auto it = AgentOpsList.find(id);
            if (it == AgentOpsList.end()) {
                // The lock is released before the answer is written, so that a slow client cannot
                // block the whole list.
                lk.unlock();
                return unauthorised(w);  // fired meanwhile
            }
            // Only Ops changes hands; the entry's name stays. The exchange under the lock gives
            // each old operation to one request, which alone has to stop it.
            replaced = std::exchange(it->second.Ops, made);
        }
        // A new configuration replaces the running one: the old role stops.
        if (replaced)
            tasks_->Start("main.AgentOps.Stop",
                          [replaced, deadline = core::FireDeadline(core::STOP_BOUND)] { replaced->Stop(deadline); });
        // Answers from `made` and not from the list, where another request may already have put a
        // different configuration. The stop of the old role is not waited for.
        writeJSON(w, ShownConfig(*made->Role()->Config()));
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentAPI.POSTConfig");
    }
}

void AgentAPI::GETConfig(net::ResponseWriter& w, net::Request&, const std::string& id) {
    auto f = find(id);
    if (!f.listed) return unauthorised(w, 401);
    if (!f.ops) return notConfigured(w);
    writeJSON(w, ShownConfig(*f.ops->Role()->Config()));
}

void AgentAPI::Hire(net::ResponseWriter& w, net::Request&, const std::string& id) {
    auto f = find(id);
    if (!f.listed) return unauthorised(w);
    if (!f.ops) return notConfigured(w);
    // A second hire of a running operation starts nothing and says so.
    const auto started = f.ops->Hire(*tasks_, hireWait_);
    // Starting means the wait ran out before the start was finished, which is not an error.
    // Configured means the start failed and the operation fell back, so its failure text goes into
    // the answer.
    switch (started.state) {
        case RunningRole::State::Running:
            return WriteStatus(w, "running");
        case RunningRole::State::Starting:
            return WriteStatus(w, "starting");
        case RunningRole::State::Configured:
            return ErrResponse(w, 500, started.failure, "start failed");
        case RunningRole::State::Stopped:
            return unauthorised(w);  // fired or replaced meanwhile
    }
}

void AgentAPI::Fire(net::ResponseWriter& w, net::Request&, const std::string& id) {
    auto f = find(id);
    if (!f.listed) return unauthorised(w);
    if (!f.ops) return ErrResponse(w, 500, "agent is invalid.", "invalid");
    // The entry leaves the list before the stop begins, so no later request finds a role that is
    // going down, and only the request that removed it goes on to stop it.
    if (!remove(id, f.ops)) return unauthorised(w);  // fired or replaced meanwhile
    // The answer waits for the stop, whose every wait ends by the same
    // deadline, so "removed" means the role's Fire has run: its listeners
    // are closed.
    const core::FireDeadline deadline(core::STOP_BOUND);
    // The task owns a reference to the operation, so a stop that outlasts the wait still has a
    // live object to work on. Stop and wait share one deadline, set before the task starts.
    tasks_->Start("main.AgentOps.Stop", [ops = f.ops, deadline] { ops->Stop(deadline); }).WaitFor(deadline.Left());
    WriteStatus(w, "removed");
}

void AgentAPI::Delete(net::ResponseWriter& w, net::Request& r, const std::string& id) {
    auto f = find(id);
    if (!f.listed) return unauthorised(w);
    if (f.ops) return Fire(w, r, id);
    // If a configuration arrived after the find, the entry no longer holds null and the removal is
    // refused; otherwise a role would leave the list without being stopped.
    if (!remove(id, nullptr)) return unauthorised(w);  // configured or removed meanwhile
    WriteStatus(w, "removed");
}

void AgentAPI::Rename(net::ResponseWriter& w, net::Request& r, const std::string& id) {
    const std::string name = util::TrimSpace(r.form().get("name"));
    // The byte is taken as unsigned: with a signed char the bytes of a non-ASCII UTF-8 letter
    // would be negative, fall below 0x20 and be refused as control characters. An empty name
    // passes and clears the old one.
    const bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (name.size() > MAX_NAME_LENGTH || control)
        return ErrResponse(w, 400, "invalid name.",
                           "at most " + std::to_string(MAX_NAME_LENGTH) + " characters, no control characters");
    {
        std::unique_lock lk(mu_);
        auto it = AgentOpsList.find(id);
        if (it == AgentOpsList.end()) {
            lk.unlock();
            return unauthorised(w);
        }
        it->second.Name = name;
    }
    WriteStatus(w, "named");
}

void AgentAPI::PUTConfig(net::ResponseWriter& w, net::Request&, const std::string& id) {
    if (!find(id).listed) return unauthorised(w);
    WriteStatus(w, "updated");
}

void AgentAPI::Resume(net::ResponseWriter& w, net::Request&, const std::string& id) {
    if (!find(id).listed) return unauthorised(w);
    WriteStatus(w, "running");
}

void AgentAPI::Suspend(net::ResponseWriter& w, net::Request&, const std::string& id) {
    if (!find(id).listed) return unauthorised(w);
    WriteStatus(w, "stop");
}

// Tells only that the id is listed, configured or not; the state of the role is shown by List.
void AgentAPI::Status(net::ResponseWriter& w, net::Request&, const std::string& id) {
    if (!find(id).listed) return unauthorised(w);
    WriteStatus(w, "ok");
}

void AgentAPI::List(net::ResponseWriter& w, net::Request&) {
    std::map<std::string, Entry> copy;
    {
        // The exclusive lock is needed because the sweep erases. The list is copied so that the
        // operations are queried and the JSON is built without holding up other requests.
        std::unique_lock lk(mu_);
        sweepLocked(now_(), 0);
        copy = AgentOpsList;
    }
    auto out = nlohmann::json::array();
    for (const auto& [id, e] : copy) {
        const auto& ops = e.Ops;
        // Taken once per operation, so that the state shown and the failure text come from the
        // same moment even if a hire or stop runs alongside.
        const auto now = ops ? ops->Now() : RunningRole::View{};
        const auto role = ops ? ops->Role() : nullptr;
        nlohmann::json op = {{"id", id},
                             {"name", e.Name},
                             {"state", ops ? stateName(now.state) : "new"},
                             {"role", role ? role->Config()->ClientType : ""}};
        if (now.state == RunningRole::State::Running) op.update(Summary(*role->Config()->Metrics));
        if (ops && now.state == RunningRole::State::Configured && !now.failure.empty())
            op.update(FailedStart(now.failure));
        out.push_back(std::move(op));
    }
    // Rename keeps out control characters but not malformed UTF-8, on which a strict dump would
    // throw and lose the whole list.
    writeJSON(w, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Null for an id that is not listed or not configured means that the refusal has been written, so
// Health and Metrics then simply return. The returned pointer keeps the role alive while its
// answer is built, even if it is fired meanwhile.
std::shared_ptr<core::AgentIntr> AgentAPI::shownRole(net::ResponseWriter& w, const std::string& id) const {
    auto f = find(id);
    if (!f.listed) {
        // A scraper asking for an id that is gone gets the plain "no such page".
        ErrResponse(w, 404, "no found.", "not found.");
        return nullptr;
    }
    if (!f.ops) {
        notConfigured(w);
        return nullptr;
    }
    return f.ops->Role();
}

void AgentAPI::Health(net::ResponseWriter& w, net::Request&, const std::string& id) {
    auto role = shownRole(w, id);
    if (!role) return;
    // The role's handler sees this made-up request in place of the caller's, whose headers are not
    // passed on.
    net::Request r = healthRequest(*role->Config());
    role->HealthHandler(w, r);
}

void AgentAPI::Metrics(net::ResponseWriter& w, net::Request&, const std::string& id) {
    if (auto role = shownRole(w, id)) core::WriteMetrics(w, *role->Config());
}

void AgentAPI::FireAll(const core::FireDeadline& deadline) {
    std::map<std::string, Entry> all;
    {
        std::unique_lock lk(mu_);
        // Swapping empties the list in one step: requests that come later find no operation, and a
        // Fire running at the same time cannot remove one already taken here.
        all.swap(AgentOpsList);
    }
    // Side by side, so that each has the whole of what is left.
    std::vector<util::TaskHandle> stops;
    // Entries without a configuration have nothing to stop and simply go with the map.
    for (const auto& [id, e] : all)
        if (auto ops = e.Ops) {
            try {
                stops.push_back(tasks_->Start("main.AgentOps.Stop", [ops, deadline] { ops->Stop(deadline); }));
            } catch (const std::system_error&) {
                ops->Stop(deadline);  // no thread to be had: stopped here
            }
        }
    // Each wait gets only what is left of the one deadline, so the waits do not add up: with 10
    // seconds in all and 4 spent on the first, the second has at most 6.
    for (const auto& stop : stops) stop.WaitFor(deadline.Left());
}

}  // namespace tq::api
