// The check of a "one thread at a time" contract: a second thread inside
// ends the process naming the part; the same thread from within does not.
#include "util/one_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/chan.h"

namespace tq::util {
namespace {

// A second thread enters while the first is inside.
void TwoAtOnce(OneThread& part) {
    Chan<int> inside, done;
    std::thread first([&] {
        OneThread::Use use(part);
        inside.send(1);
        done.recv();
    });
    inside.recv();
    OneThread::Use second(part);
    done.send(1);
    first.join();
}

TEST(OneThreadDeathTest, ASecondThreadInsideEndsTheProcessNamingThePart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneThread part("the test's part");
    {
        OneThread::Use outer(part);
        OneThread::Use inner(part);  // a handler on the same thread
    }
    EXPECT_DEATH(TwoAtOnce(part), "thread contract broken: two threads use the test's part at once");
    // One after the other is fine.
    std::thread([&] { OneThread::Use use(part); }).join();
    OneThread::Use after(part);
}

}  // namespace
}  // namespace tq::util
