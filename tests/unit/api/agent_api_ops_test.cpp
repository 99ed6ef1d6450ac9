// The API's list of operations made from fake roles: each operation's views
// ("<id>/health", "<id>/metrics") come from its own registry only; ids never
// configured expire and are bounded; names and deletion; a hire answers
// with what the role's start came to, and the list keeps a failed start.
// The refusals are in the e2e route table.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/agent_api_ops.h"
#include "api/agent_api_summary.h"
#include "unit/core/gateway_peer.h"
#include "util/chan.h"
#include "util/metrics.h"

namespace tq::api {
namespace {

// A role that answers health with its id and has counted once, under its id.
class FakeRole : public core::AgentIntr {
public:
    // The label reads conf_->Id because the parameter has been moved from. The single Add() gives
    // the value 1 that the metrics test looks for, and the counter sits in this role's own
    // registry.
    explicit FakeRole(std::string id) : conf_(std::make_shared<conf::Config>()) {
        conf_->Id = std::move(id);
        conf_->Metrics->CounterOf("tq_test_total", "Counted by the role.", {{"role", conf_->Id}}).Add();
    }
    std::shared_ptr<conf::Config> Config() override { return conf_; }
    void Fire(const core::FireDeadline&) override {}
    void Hire() override {}
    void HealthHandler(net::ResponseWriter& w, net::Request&) override { w.write("health of " + conf_->Id); }

private:
    std::shared_ptr<conf::Config> conf_;
};

class AgentApiViews : public ::testing::Test {
protected:
    // Each POST makes a role whose id is the request's body.
    AgentAPI ops_{OperationMaker{[](const std::string& json) {
                                     // Stands in for parsing: the whole body becomes the "id"
                                     // setting, which the second function reads back to name the
                                     // role.
                                     conf::SettingsMap m;
                                     m["id"] = std::make_shared<conf::Setting>(conf::Setting{"id", json});
                                     return m;
                                 },
                                 [](const conf::SettingsMap& m) {
                                     return std::make_shared<FakeRole>(conf::GetText(m, "id"));
                                 }},
                  util::TaskGroup::Make("api-test"), [this] { return now_; }};
    // Tests move this by hand; the clock passed to ops_ reads it at each call, so lifetimes can
    // run out without sleeping.
    AgentAPI::Clock::time_point now_ = AgentAPI::Clock::now();

    // An operation configured with a role of id `roleId`.
    std::string configured(const std::string& roleId) {
        const std::string id = "op" + std::to_string(++count_);
        net::ResponseWriter w(nullptr, nullptr);
        net::Request r;
        // The id has to be registered before a configuration can be posted to it. Both calls share
        // one writer, so the status checked below covers the pair.
        ops_.InitOps(w, r, id);
        r.body = roleId;
        ops_.POSTConfig(w, r, id);
        EXPECT_EQ(w.status(), 200) << w.body();
        return id;
    }
    // Takes the route as a member pointer, so that views, fire and delete share one helper. Every
    // call gets a fresh writer, hence the returned status and body belong to that call alone.
    net::ResponseWriter view(void (AgentAPI::*route)(net::ResponseWriter&, net::Request&, const std::string&),
                             const std::string& id) {
        net::ResponseWriter w(nullptr, nullptr);
        net::Request r;
        r.method = "POST";
        (ops_.*route)(w, r, id);
        return w;
    }
    // Registers an id and stops there, leaving it in the state that expiry and the bound apply to.
    std::string made() {
        const std::string id = "new" + std::to_string(++count_);
        net::ResponseWriter w(nullptr, nullptr);
        net::Request r;
        ops_.InitOps(w, r, id);
        return id;
    }
    nlohmann::json list() {
        net::ResponseWriter w(nullptr, nullptr);
        net::Request r;
        ops_.List(w, r);
        return nlohmann::json::parse(w.body());
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& op : list()) out.push_back(op.at("id"));
        return out;
    }

    // Shared by configured() and made(), so a number is not reused within a test. The prefixes
    // also fix the list order: "new2" sorts before "op1".
    int count_ = 0;
};

TEST_F(AgentApiViews, EachOperationShowsOnlyItsOwnRole) {
    const std::string first = configured("role-1"), second = configured("role-2");
    EXPECT_EQ(view(&AgentAPI::Health, first).body(), "health of role-1");
    for (const auto& [id, own, other] : {std::tuple{first, "role-1", "role-2"}, std::tuple{second, "role-2", "role-1"}}) {
        auto w = view(&AgentAPI::Metrics, id);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.header().get("Content-Type"), util::metrics::CONTENT_TYPE);
        EXPECT_NE(w.body().find(std::string("tq_test_total{role=\"") + own + "\"} 1\n"), std::string::npos) << w.body();
        // Searches the whole text for the other role's id: with a shared registry both label
        // values would appear in both views.
        EXPECT_EQ(w.body().find(other), std::string::npos) << w.body();
        EXPECT_NE(w.body().find("tq_build_info{"), std::string::npos) << w.body();
    }
}

TEST_F(AgentApiViews, IdsNeverConfiguredExpireAndAreBounded) {
    const std::string kept = configured("role-1");
    const std::string old = made();
    // The first id is now one second short of its lifetime and must still be listed. The next step
    // brings its age to exactly the lifetime, which already counts as expired, while the second id
    // is one second old. The configured operation is as old as the first id and stays.
    now_ += NEW_OPERATION_LIFETIME - std::chrono::seconds(1);
    const std::string young = made();
    EXPECT_EQ(ids(), (std::vector<std::string>{old, young, kept}));  // in id order
    now_ += std::chrono::seconds(1);
    EXPECT_EQ(ids(), (std::vector<std::string>{young, kept})) << "past its lifetime";
    EXPECT_EQ(view(&AgentAPI::Status, old).status(), 500) << "an expired id is not listed";

    // Beyond the bound the oldest never configured goes; configured ones stay.
    std::vector<std::string> burst;
    for (size_t i = 0; i < MAX_NEW_OPERATIONS; ++i) {
        // Distinct creation times leave no doubt which id is oldest. The steps must add up to less
        // than the lifetime, or ids would go by age and the bound would not be what is tested.
        now_ += std::chrono::milliseconds(1);
        burst.push_back(made());
    }
    const auto left = ids();
    // The earlier new id plus the burst is one more than the bound allows, so one goes; the
    // configured operation is counted on top.
    EXPECT_EQ(left.size(), MAX_NEW_OPERATIONS + 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), young), 0) << "the oldest new id made room";
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1);
    // The first of the burst is next in age, so its presence shows that no more than one id was
    // dropped.
    EXPECT_EQ(std::count(left.begin(), left.end(), burst.front()), 1);
}

TEST_F(AgentApiViews, NamesAndDeletion) {
    const std::string fresh = made(), role = configured("role-1");
    net::ResponseWriter w(nullptr, nullptr);
    net::Request r;
    r.method = "POST";
    r.header.set("Content-Type", "application/x-www-form-urlencoded");
    // Decodes to a name with a space at both ends; the list below must show it trimmed, with the
    // inner space kept.
    r.body = "name=%20Backup%20link%20";
    ops_.Rename(w, r, role);
    EXPECT_EQ(w.status(), 200) << w.body();
    // A line break inside the name, then an overlong one. Both are refused, and the list below
    // shows that the name set before survives.
    for (const char* bad : {"name=a%0Ab", "name=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
        net::ResponseWriter refused(nullptr, nullptr);
        r.body = bad;
        ops_.Rename(refused, r, role);
        EXPECT_EQ(refused.status(), 400) << bad;
    }
    auto shown = list();
    // The ids are "new1" and "op2", so the unnamed new operation comes first and the renamed one
    // second.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].at("name"), "Backup link");
    EXPECT_EQ(shown[0].at("name"), "");

    // A new id, which fire refuses, is deleted; so is a configured one.
    EXPECT_EQ(view(&AgentAPI::Fire, fresh).status(), 500);
    EXPECT_EQ(view(&AgentAPI::Delete, fresh).body(), "{\"status\":\"removed\"}");
    EXPECT_EQ(view(&AgentAPI::Delete, role).body(), "{\"status\":\"removed\"}");
    // Deleting is not repeatable: the id is gone after the first call, so the second is an error.
    EXPECT_EQ(view(&AgentAPI::Delete, role).status(), 500);
    EXPECT_TRUE(list().empty());
}

// How the roles of AgentApiHire start: the first `failures` hires throw the
// bind error; with `gated`, each hire first waits for `gate`.
struct StartScript {
    std::atomic<int> made{0};
    // Counts down on every hire that gets past the gate, also below zero.
    std::atomic<int> failures{0};
    bool gated = false;
    util::Chan<bool> gate;
    // When the deadline each Fire was given ends, in the order of the fires.
    std::vector<core::FireDeadline::Clock::time_point> FireEnds() {
        // Returns a copy made under the lock, since a role may be fired on another thread while
        // the test looks.
        std::lock_guard lk(mu);
        return fireEnds;
    }
    std::mutex mu;
    std::vector<core::FireDeadline::Clock::time_point> fireEnds;
};

inline const std::string BIND_ERROR = "listen tcp 127.0.0.1:7000: bind: address already in use";

// All roles of one test share the script, so its counts carry over from a failed role to its
// replacement. Roles keep only a reference, and the script must outlive them.
class ScriptedRole : public core::AgentIntr {
public:
    explicit ScriptedRole(StartScript& script) : script_(script), conf_(std::make_shared<conf::Config>()) {
        conf_->ClientType = "client";
        // Counted on construction, so the tests can tell a new role from a second hire of the same
        // one.
        ++script_.made;
    }
    std::shared_ptr<conf::Config> Config() override { return conf_; }
    void Fire(const core::FireDeadline& deadline) override {
        fired_ = true;
        std::lock_guard lk(script_.mu);
        script_.fireEnds.push_back(deadline.End());
    }
    void Hire() override {
        // A fired role cannot serve again; a retry must not hire it.
        if (fired_) throw std::logic_error("a fired role was hired again");
        if (script_.gated) script_.gate.recv();
        // fetch_sub returns the value before the subtraction: with failures = 2 the first two
        // hires see 2 and 1 and throw, the third sees 0 and starts, and later ones see negative
        // numbers and start too.
        if (script_.failures.fetch_sub(1) > 0) throw core::StartFailure(BIND_ERROR, "-lpt");
    }

private:
    StartScript& script_;
    std::shared_ptr<conf::Config> conf_;
    std::atomic<bool> fired_{false};
};

class AgentApiHire : public ::testing::Test {
protected:
    void TearDown() override {
        // The order matters: the gate is closed first so that a hire still waiting on it can end,
        // then the roles are fired, and only then are the tasks joined. Joining first could use up
        // its ten seconds on a blocked hire.
        script_.gate.close();
        if (ops_) ops_->FireAll(core::FireDeadline(core::STOP_BOUND));
        tasks_->Join(std::chrono::seconds(10));
    }
    // The API with an operation "op" configured.
    AgentAPI& configured(std::chrono::milliseconds hireWait = HIRE_WAIT) {
        // The request body is ignored, as the script decides how each role behaves. hireWait is
        // how long a hire waits for the start before it answers "starting".
        ops_ = std::make_unique<AgentAPI>(
            OperationMaker{[](const std::string&) { return conf::SettingsMap{}; },
                           [this](const conf::SettingsMap&) { return std::make_shared<ScriptedRole>(script_); }},
            tasks_, AgentAPI::Clock::now, hireWait);
        call(*ops_, &AgentAPI::InitOps);
        EXPECT_EQ(call(*ops_, &AgentAPI::POSTConfig).status(), 200);
        return *ops_;
    }
    static net::ResponseWriter call(AgentAPI& ops,
                                    void (AgentAPI::*route)(net::ResponseWriter&, net::Request&, const std::string&),
                                    const std::string& id = "op") {
        net::ResponseWriter w(nullptr, nullptr);
        net::Request r;
        (ops.*route)(w, r, id);
        return w;
    }
    static nlohmann::json listed(AgentAPI& ops) {
        net::ResponseWriter w(nullptr, nullptr);
        net::Request r;
        ops.List(w, r);
        // The fixture configures a single operation, so the first entry is the one; at() throws if
        // the list is empty.
        return nlohmann::json::parse(w.body()).at(0);
    }
    // Declared first and so destroyed last, after the API and the task group whose work may still
    // refer to it.
    StartScript script_;
    std::shared_ptr<util::TaskGroup> tasks_ = util::TaskGroup::Make("api-hire-test");
    std::unique_ptr<AgentAPI> ops_;
};

TEST_F(AgentApiHire, AFailedStartIsTheAnswerAndStaysListedUntilAStartRuns) {
    script_.failures = 2;
    AgentAPI& ops = configured();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto hired = call(ops, &AgentAPI::Hire);
        EXPECT_EQ(hired.status(), 500);
        // Compared as text; the JSON object keeps its keys sorted, so "err" comes before "reason"
        // whatever order they were given in.
        EXPECT_EQ(hired.body(), nlohmann::json({{"err", BIND_ERROR}, {"reason", "start failed"}}).dump());
        auto shown = listed(ops);
        // After a failed start the state falls back to "configured", which allows another hire;
        // the failure shows in the condition and the reason instead.
        EXPECT_EQ(shown.at("state"), "configured") << shown.dump();
        EXPECT_EQ(shown.at("condition"), "failed");
        EXPECT_EQ(shown.at("reason"), BIND_ERROR);
    }
    // One role for each attempt: the replacement is made when the next hire comes, not when the
    // start fails, and the third attempt brings the count to 3.
    EXPECT_EQ(script_.made, 2) << "the retry made a fresh role; the first one was fired";

    auto hired = call(ops, &AgentAPI::Hire);
    EXPECT_EQ(hired.body(), "{\"status\":\"running\"}") << hired.body();
    auto shown = listed(ops);
    EXPECT_EQ(shown.at("state"), "running");
    EXPECT_EQ(shown.at("condition"), "ok") << "the failure is over once a start ran";
    EXPECT_EQ(shown.at("reason"), "");
    EXPECT_EQ(call(ops, &AgentAPI::Hire).body(), "{\"status\":\"running\"}");
    EXPECT_EQ(script_.made, 3) << "a running operation starts nothing";
}

TEST_F(AgentApiHire, AStartPastTheBoundIsStartingUntilItEnds) {
    script_.gated = true;
    // With no waiting time and a gated role, the hire has to answer while the start is still
    // blocked, which makes "starting" certain instead of a matter of timing.
    AgentAPI& ops = configured(std::chrono::milliseconds(0));
    EXPECT_EQ(call(ops, &AgentAPI::Hire).body(), "{\"status\":\"starting\"}");
    EXPECT_EQ(listed(ops).at("state"), "starting");
    EXPECT_EQ(call(ops, &AgentAPI::Hire).body(), "{\"status\":\"starting\"}") << "one start at a time";
    script_.gate.send(true);
    // Polled because the start finishes on its own task after the gate opens. The count afterwards
    // shows that the second hire made no role of its own.
    EXPECT_TRUE(core::test::Eventually([&] { return listed(ops).at("state") == "running"; }));
    EXPECT_EQ(script_.made, 1);
}

// "removed" is told once the role's Fire has run, and that Fire was given
// the deadline the fire made at its top; a failed start fires what it
// started within one role's bound.
TEST_F(AgentApiHire, AFireAnswersOnceTheRoleIsFiredWithinTheStopsOneDeadline) {
    using Clock = core::FireDeadline::Clock;
    script_.failures = 1;
    AgentAPI& ops = configured();
    // The deadline is made at some moment between the two clock readings, so its end must lie
    // between before + bound and after + bound. This holds however slow the machine is.
    auto before = Clock::now();
    EXPECT_EQ(call(ops, &AgentAPI::Hire).status(), 500);
    auto after = Clock::now();
    // Fatal on a mismatch because the next lines index the first element.
    ASSERT_EQ(script_.FireEnds().size(), 1u) << "the role that did not start was fired";
    EXPECT_GE(script_.FireEnds()[0], before + core::FIRE_BOUND);
    EXPECT_LE(script_.FireEnds()[0], after + core::FIRE_BOUND);

    ASSERT_EQ(call(ops, &AgentAPI::Hire).body(), "{\"status\":\"running\"}");
    before = Clock::now();
    EXPECT_EQ(call(ops, &AgentAPI::Fire).body(), "{\"status\":\"removed\"}");
    after = Clock::now();
    // Read right after the answer without polling: a second entry proves that the role's Fire had
    // run before "removed" was told.
    const auto ends = script_.FireEnds();
    ASSERT_EQ(ends.size(), 2u) << "answered before the role was fired";
    EXPECT_GE(ends[1], before + core::STOP_BOUND);
    EXPECT_LE(ends[1], after + core::STOP_BOUND);
}

// Summary works from the registry alone, so the test fills one by hand with the metric names it
// looks up and needs no role or API.
TEST(AgentApiSummary, ConditionFollowsTheLastAttempts) {
    using namespace std::chrono_literals;
    util::metrics::Registry figures;
    figures.CounterOf("tq_relayed_bytes_total", "", {{"direction", "local_to_tunnel"}}).Add(1500);
    figures.Gauge("tq_sessions", "", {}, [] { return 2; });
    figures.CounterOf("tq_admissions_total", "", {{"outcome", "admitted"}}).Add(5);
    figures.CounterOf("tq_admissions_total", "", {{"outcome", "refused"}, {"reason", "token"}}).Add(2);
    figures.CounterOf("tq_admissions_total", "", {{"outcome", "refused"}, {"reason", "group"}}).Add(1);
    auto s = Summary(figures);
    // Adds up the refused series over their reasons, 2 + 1, and leaves out the 5 admitted under
    // the same metric name.
    EXPECT_EQ(s.at("refused"), 3) << "refusals of every reason, no admissions";
    EXPECT_EQ(s.at("condition"), "ok");
    EXPECT_EQ(s.at("sessions"), 2);
    EXPECT_EQ(s.at("bytes").at("local_to_tunnel"), 1500);

    figures.NoteFailure("the gateway refused the tunnel with status 401: no");
    s = Summary(figures);
    EXPECT_EQ(s.at("condition"), "failed");
    EXPECT_EQ(s.at("reason"), "the gateway refused the tunnel with status 401: no");
    figures.NoteSuccess();
    // A success ends "failed", but a failure within RECENT_FAILURE still shows as "degraded".
    EXPECT_EQ(Summary(figures).at("condition"), "degraded") << "a failure a moment ago";
    // Passing a later time, one second past the window, replaces waiting for it to run out.
    EXPECT_EQ(Summary(figures, std::chrono::system_clock::now() + RECENT_FAILURE + 1s).at("condition"), "ok");

    // Super connections left: one instance refusing does not stop the role.
    figures.Gauge("tq_super_connections", "", {}, [] { return 1; });
    // Without this gauge the first failure above gave "failed"; with one connection reported, the
    // latest failure only degrades the role.
    figures.NoteFailure("the gateway cannot be reached: connection refused");
    EXPECT_EQ(Summary(figures).at("condition"), "degraded");
}

}  // namespace
}  // namespace tq::api
