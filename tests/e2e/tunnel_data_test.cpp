// Bytes through a whole tunnel of real processes, compared byte for byte
// after an echo at the resource: small writes, a large stream, many
// connections at once, and the spreading over two server agent instances.
#include <future>

#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

class TunnelData : public TunnelFixture {
protected:
    EchoResource resource_;
};

TEST_F(TunnelData, BytesArriveUnchangedBothWays) {
    StartServer(resource_.Port());
    StartClient();
    const struct {
        const char* name;
        size_t size;
        size_t piece;
    } cases[] = {{"small writes", 3000, 7}, {"one write of one byte", 1, 1}, {"10 MiB", 10 << 20, 64 << 10}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = App();
        const std::string sent = RandomBytes(c.size, seed++);
        const std::string back = RoundTrip(*app, sent, c.piece);
        EXPECT_EQ(back.size(), sent.size());
        EXPECT_TRUE(back == sent);
    }
}

TEST_F(TunnelData, TwentyConnectionsAtOnceKeepTheirOwnBytes) {
    StartServer(resource_.Port());
    StartClient();
    std::vector<std::future<bool>> runs;
    for (unsigned i = 0; i < 20; ++i)
        runs.push_back(std::async(std::launch::async, [this, i] {
            auto app = App();
            const std::string sent = RandomBytes(256 << 10, 100 + i);
            return RoundTrip(*app, sent, 4096) == sent;
        }));
    for (auto& r : runs) EXPECT_TRUE(r.get());
}

TEST_F(TunnelData, TunnelsSpreadOverTheLeastUsedInstance) {
    Process& first = StartServer(resource_.Port(), "0");
    Process& second = StartServer(resource_.Port(), "1");
    StartClient();
    for (int i = 0; i < 4; ++i) {
        auto app = App();
        EXPECT_EQ(RoundTrip(*app, "tunnel " + std::to_string(i), 64), "tunnel " + std::to_string(i));
    }
    const std::string opened = "successful added resource";
    EXPECT_EQ(Occurrences(first, opened), 2u) << first.Stdout();
    EXPECT_EQ(Occurrences(second, opened), 2u) << second.Stdout();
}

}  // namespace
}  // namespace tq::test
