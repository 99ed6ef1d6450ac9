// 128-byte binary messages over a real loopback TCP connection pair.
#include <benchmark/benchmark.h>

#include <thread>

#include "net/dial.h"
#include "net/listener.h"
#include "net/ws/conn.h"

using namespace tq::net;

namespace {

struct Loopback {
    std::shared_ptr<ws::Conn> client, server;
    Loopback() {
        auto l = Listener::listen("127.0.0.1", "0");
        std::thread t([&] {
            ws::ConnOptions o;
            o.server = true;
            server = std::make_shared<ws::Conn>(l->accept(), o);
        });
        client = std::make_shared<ws::Conn>(dial("127.0.0.1", l->port()), ws::ConnOptions{});
        t.join();
        l->close();
    }
    ~Loopback() {
        client->Close();
        server->Close();
    }
};

const std::string kMsg(128, 'm');

// One thread writes a message and reads it at the other end: the cost of a
// masked write plus a buffered read, without a wait for the peer.
void BM_WriteRead128(benchmark::State& state) {
    Loopback lb;
    auto& from = state.range(0) ? lb.client : lb.server;
    auto& to = state.range(0) ? lb.server : lb.client;
    for (auto _ : state) {
        from->WriteMessage(ws::BinaryMessage, kMsg);
        benchmark::DoNotOptimize(to->ReadMessage());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 128);
}
BENCHMARK(BM_WriteRead128)->Arg(1)->Arg(0)->ArgName("client_to_server");

// A writer thread streams messages while the benchmark thread reads them.
void BM_Stream128(benchmark::State& state) {
    Loopback lb;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        try {
            while (!stop.load(std::memory_order_relaxed)) lb.client->WriteMessage(ws::BinaryMessage, kMsg);
        } catch (const std::exception&) {
        }
    });
    for (auto _ : state) benchmark::DoNotOptimize(lb.server->ReadMessage());
    stop = true;
    lb.client->Close();  // wakes a writer blocked on a full socket
    writer.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * 128);
}
BENCHMARK(BM_Stream128);

// Request and echo: one round trip per iteration.
void BM_RoundTrip128(benchmark::State& state) {
    Loopback lb;
    std::thread echo([&] {
        try {
            for (;;) {
                auto [t, m] = lb.server->ReadMessage();
                lb.server->WriteMessage(t, m);
            }
        } catch (const std::exception&) {
        }
    });
    for (auto _ : state) {
        lb.client->WriteMessage(ws::BinaryMessage, kMsg);
        benchmark::DoNotOptimize(lb.client->ReadMessage());
    }
    lb.client->Close();
    echo.join();
}
BENCHMARK(BM_RoundTrip128);

}  // namespace
