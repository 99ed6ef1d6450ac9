// Reads with a spin before they block: every byte still arrives in order,
// whether it comes during the spin or after it, and close() ends a read
// that is still spinning.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "net/pipe_conn.h"
#include "net/tcp_conn.h"

namespace tq::net {
namespace {

using namespace std::chrono_literals;

TEST(ReadSpin, BytesArriveInOrderDuringAndAfterTheSpin) {
    for (int64_t spin : {int64_t{0}, int64_t{2000}, int64_t{600000000}}) {
        auto [a, b] = pipeConns();
        a->setReadSpin(spin);
        auto writer = std::async(std::launch::async, [b = b] {
            b->write("abc", 3);
            std::this_thread::sleep_for(1ms);
            b->write("def", 3);
            std::this_thread::sleep_for(20ms);
            b->write("ghi", 3);
            b->closeWrite();
        });
        std::string got;
        char buf[2];
        for (size_t n; (n = a->read(buf, sizeof buf)) > 0;) got.append(buf, n);
        writer.get();
        EXPECT_EQ(got, "abcdefghi") << "spin " << spin;
    }
}

TEST(ReadSpin, CloseEndsARead) {
    // A spin far longer than any test: only close() can end this read soon.
    auto [a, b] = pipeConns();
    a->setReadSpin(600000000);
    auto reading = std::async(std::launch::async, [a = a] {
        char c;
        try {
            a->read(&c, 1);
        } catch (const NetError& e) {
            return e.kind();
        }
        return NetError::Kind::Io;
    });
    std::this_thread::sleep_for(20ms);
    a->close();
    EXPECT_EQ(reading.get(), NetError::Kind::Closed);
}

}  // namespace
}  // namespace tq::net
