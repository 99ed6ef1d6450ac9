// The API's per-operation views ("<id>/health", "<id>/metrics") on a list
// of operations made from fake roles: each operation's figures come from its
// own registry only. The refusals are in the e2e route table.
#include <gtest/gtest.h>

#include <tuple>

#include "api/agent_api_ops.h"
#include "util/metrics.h"

namespace tq::api {
namespace {

// A role that answers health with its id and has counted once, under its id.
class FakeRole : public core::AgentIntr {
public:
    explicit FakeRole(std::string id) : conf_(std::make_shared<conf::Config>()) {
        conf_->Id = std::move(id);
        conf_->Metrics->CounterOf("tq_test_total", "Counted by the role.", {{"role", conf_->Id}}).Add();
    }
    std::shared_ptr<conf::Config> Config() override { return conf_; }
    void Fire() override {}
    void Hire() override {}
    void HealthHandler(net::ResponseWriter& w, net::Request&) override { w.write("health of " + conf_->Id); }

private:
    std::shared_ptr<conf::Config> conf_;
};

class AgentApiViews : public ::testing::Test {
protected:
    // Each POST makes a role whose id is the request's body.
    AgentAPI ops_{OperationMaker{[](const std::string& json) {
                                     conf::SettingsMap m;
                                     m["id"] = std::make_shared<conf::Setting>(conf::Setting{"id", json});
                                     return m;
                                 },
                                 [](const conf::SettingsMap& m) {
                                     return std::make_shared<FakeRole>(conf::GetText(m, "id"));
                                 }},
                  util::TaskGroup::Make("api-test")};

    // An operation configured with a role of id `roleId`.
    std::string configured(const std::string& roleId) {
        const std::string id = "op" + std::to_string(++count_);
        net::ResponseWriter w(nullptr, nullptr);
        net::Request r;
        ops_.InitOps(w, r, id);
        r.body = roleId;
        ops_.POSTConfig(w, r, id);
        EXPECT_EQ(w.status(), 200) << w.body();
        return id;
    }
    net::ResponseWriter view(void (AgentAPI::*route)(net::ResponseWriter&, net::Request&, const std::string&),
                             const std::string& id) {
        net::ResponseWriter w(nullptr, nullptr);
        net::Request r;
        (ops_.*route)(w, r, id);
        return w;
    }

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
        EXPECT_EQ(w.body().find(other), std::string::npos) << w.body();
        EXPECT_NE(w.body().find("tq_build_info{"), std::string::npos) << w.body();
    }
}

}  // namespace
}  // namespace tq::api
