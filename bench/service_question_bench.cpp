// Our own cost of one service question: a token validation on a kept
// connection to a loopback HTTP server in this process. The CPU column is
// the asking thread's alone (the server's threads are not counted), so it
// shows what a gateway spends per question beside the service's time.
#include <benchmark/benchmark.h>

#include "conf/http_client.h"
#include "net/http_server.h"

using namespace tq;

namespace {

void KeptTokenQuestion(benchmark::State& state) {
    net::HttpServer service([](net::ResponseWriter& w, net::Request&) {
        w.header().set("Content-Type", "application/json");
        w.write(R"({"status":"active","code":"192001","Plan":""})");
    });
    service.start("127.0.0.1", "0");
    auto req = conf::NewRequest("POST", "http://127.0.0.1:" + service.port() + "/api/token/validate");
    req.Header.set("Authorization", "Bearer bench-client-token");
    req.Header.set("Veltra-Zone-Id", "zone-1");
    req.Header.set("X-Tq-Agent-Id", "client-a1");
    req.Header.set("X-Tq-Agent-Kind", "client");
    for (auto _ : state) {
        auto body = conf::ServiceReq(req, {}, true);
        if (!body) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(body);
    }
    service.stop();
}
BENCHMARK(KeptTokenQuestion)->MinTime(3);

}  // namespace
