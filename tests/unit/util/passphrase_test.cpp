#include "util/passphrase.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tq::util {
namespace {

// Standard input replaced by the slave side of a new pseudo-terminal for the
// fixture's lifetime; `master` types into it.
class OnTerminal : public testing::Test {
protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        savedIn_ = ::dup(STDIN_FILENO);
        ::dup2(slave, STDIN_FILENO);
        ::close(slave);
    }
    void TearDown() override {
        if (savedIn_ >= 0) ::dup2(savedIn_, STDIN_FILENO), ::close(savedIn_);
        if (master >= 0) ::close(master);
    }
    void type(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }

    int master = -1;

private:
    int savedIn_ = -1;
};

// A line typed before the prompt turns echo off is the one read, not thrown
// away; the following line stays for the next prompt.
TEST_F(OnTerminal, TypedAheadLinesAreKept) {
    type("first\nsecond\n");
    // Should typed-ahead input be discarded, the reads would wait forever:
    // late lines unblock them so that the test fails instead of hanging.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread unblock([&] {
        std::unique_lock lk(mu);
        while (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return done; })) type("late\n");
    });
    const std::string a = ReadPassphraseLine();
    const std::string b = ReadPassphraseLine();
    {
        std::lock_guard lk(mu);
        done = true;
    }
    cv.notify_one();
    unblock.join();
    EXPECT_EQ(a, "first");
    EXPECT_EQ(b, "second");
}

}  // namespace
}  // namespace tq::util
