// What the end-to-end tests ask of a running gateway kind: a page of its own
// (health, metrics), its session count, and bursts of application
// connections through its tunnel. Used by one test thread (a burst runs a
// thread per connection and joins them).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/dial.h"
#include "unit/core/server_agent_gateway_stub.h"

namespace tq::test {

// The body of GET `path` on 127.0.0.1:`port`.
inline std::string LocalPage(const std::string& port, const std::string& path) {
    auto c = net::dial("127.0.0.1", port);
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    c->write(req.data(), req.size());
    std::string answer;
    char buf[4096];
    c->setReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    for (size_t n; (n = c->read(buf, sizeof buf)) > 0;) answer.append(buf, n);
    return answer.substr(answer.find("\r\n\r\n") + 4);
}

// The number of sessions in a gateway kind's health answer.
inline size_t HealthSessions(const std::string& port) {
    auto j = nlohmann::json::parse(LocalPage(port, "/health"));
    return j["Sessions"].is_object() ? j["Sessions"].size() : 0;
}

// `n` applications connected at once, each sending one byte; those whose
// byte came back.
inline std::vector<net::ConnPtr> Burst(const std::string& clientPort, int n) {
    std::vector<net::ConnPtr> apps(n);
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<net::ConnPtr> echoed;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            try {
                apps[i] = net::dial("127.0.0.1", clientPort);
                apps[i]->write("x", 1);
                if (core::test::ReadUpTo(*apps[i], 1) == "x") {
                    std::lock_guard lk(mu);
                    echoed.push_back(apps[i]);
                }
            } catch (...) {
            }
        });
    for (auto& t : threads) t.join();
    return echoed;
}

}  // namespace tq::test
