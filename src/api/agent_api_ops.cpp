// Tasks: the start of each hired operation (its role's Hire, then its jobs)
// and the stop of each fired one, tasks of the API's group; they share the
// operation's RunningRole, which serialises the two.
#include "api/agent_api_ops.h"

#include <nlohmann/json.hpp>

#include "api/agent_api_ports.h"
#include "conf/oneshot.h"
#include "core/health_access.h"
#include "core/metrics_handler.h"
#include "util/panic.h"

namespace tq::api {

namespace {

using core::ErrResponse;

constexpr std::chrono::seconds STOP_WAIT{10};

void unauthorised(net::ResponseWriter& w, int status = 500) {
    ErrResponse(w, status, "operation unauthorised.", "operation unauthorised.");
}
void notConfigured(net::ResponseWriter& w) { ErrResponse(w, 500, "agent operation not found", "operation not found"); }

void writeJSON(net::ResponseWriter& w, const std::string& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(body);
}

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
    r.header.set("Authorization",
                 agent ? net::basicAuthValue(c.ClientId, c.ClientSecret) : "Basic " + c.OAuthToken());
    return r;
}

}  // namespace

void WriteStatus(net::ResponseWriter& w, const std::string& status) {
    writeJSON(w, nlohmann::json{{"status", status}}.dump());
}

std::string ShownConfig(const conf::Config& c) {
    auto j = c.ToJSON();
    for (const char* secret : {"oauthToken", "basicToken"})
        if (j.contains(secret) && j[secret].is_string() && !j[secret].get<std::string>().empty()) j[secret] = "********";
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AgentAPI::Found AgentAPI::find(const std::string& id) const {
    std::shared_lock lk(mu_);
    auto it = AgentOpsList.find(id);
    if (it == AgentOpsList.end()) return {};
    return {true, it->second};
}

void AgentAPI::InitOps(net::ResponseWriter& w, net::Request&, const std::string& id) {
    {
        std::unique_lock lk(mu_);
        AgentOpsList[id] = nullptr;
    }
    // The answer has no body; the new id travels in a header.
    w.header().set("X-Operation-Id", id);
}

void AgentAPI::POSTConfig(net::ResponseWriter& w, net::Request& r, const std::string& id) {
    try {
        if (!find(id).listed) return unauthorised(w);
        std::shared_ptr<RunningRole> made;
        try {
            conf::SettingsMap m = maker_.Decode(r.body);
            // A one-shot command would end the whole process, not make a role.
            if (conf::OneShotRequested(m))
                return ErrResponse(w, 500, "one-shot commands are not agent operations.", "unsupported");
            addSetting(m, "status", "verified");
            addSetting(m, "opsId", id);
            made = std::make_shared<RunningRole>(maker_.Make(m));
        } catch (const std::exception& e) {
            return ErrResponse(w, 500, e.what(), e.what());
        }
        std::shared_ptr<RunningRole> replaced;
        {
            std::unique_lock lk(mu_);
            auto it = AgentOpsList.find(id);
            if (it == AgentOpsList.end()) {
                lk.unlock();
                return unauthorised(w);  // fired meanwhile
            }
            replaced = std::exchange(it->second, made);
        }
        // A new configuration replaces the running one: the old role stops.
        if (replaced) tasks_->Start("main.AgentOps.Stop", [replaced] { replaced->Stop(); });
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
    if (!f.ops->Running()) {
        // A role that cannot bind its port would end the whole process.
        if (auto busy = BusyPort(*f.ops->Role()->Config()); !busy.empty())
            return ErrResponse(w, 500, "port#" + busy + " is not available.", "port unavailable");
        tasks_->Start("main.AgentOps.Start", [ops = f.ops] { ops->Start(); });
    }
    WriteStatus(w, "running");
}

void AgentAPI::Fire(net::ResponseWriter& w, net::Request&, const std::string& id) {
    auto f = find(id);
    if (!f.listed) return unauthorised(w);
    if (!f.ops) return ErrResponse(w, 500, "agent is invalid.", "invalid");
    {
        std::unique_lock lk(mu_);
        auto it = AgentOpsList.find(id);
        if (it == AgentOpsList.end() || it->second != f.ops) {
            lk.unlock();
            return unauthorised(w);  // fired or replaced meanwhile
        }
        AgentOpsList.erase(it);
    }
    // The answer waits for the stop, so "removed" means the listeners are closed.
    tasks_->Start("main.AgentOps.Stop", [ops = f.ops] { ops->Stop(); }).WaitFor(STOP_WAIT);
    WriteStatus(w, "removed");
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

void AgentAPI::Status(net::ResponseWriter& w, net::Request&, const std::string& id) {
    if (!find(id).listed) return unauthorised(w);
    WriteStatus(w, "ok");
}

void AgentAPI::List(net::ResponseWriter& w, net::Request&) {
    std::map<std::string, std::shared_ptr<RunningRole>> copy;
    {
        std::shared_lock lk(mu_);
        copy = AgentOpsList;
    }
    auto out = nlohmann::json::array();
    for (const auto& [id, ops] : copy) {
        const char* state = !ops ? "new" : ops->Running() ? "running" : "configured";
        out.push_back({{"id", id}, {"state", state}, {"role", ops ? ops->Role()->Config()->ClientType : ""}});
    }
    writeJSON(w, out.dump());
}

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
    net::Request r = healthRequest(*role->Config());
    role->HealthHandler(w, r);
}

void AgentAPI::Metrics(net::ResponseWriter& w, net::Request&, const std::string& id) {
    if (auto role = shownRole(w, id)) core::WriteMetrics(w, *role->Config());
}

void AgentAPI::FireAll() {
    std::map<std::string, std::shared_ptr<RunningRole>> all;
    {
        std::unique_lock lk(mu_);
        all.swap(AgentOpsList);
    }
    for (const auto& [id, ops] : all)
        if (ops) ops->Stop();
}

}  // namespace tq::api
