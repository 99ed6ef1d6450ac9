// The main of every test program. Tests fire the roles they hire, so the
// program ends normally once the tasks that belong to no role have ended.
#include <gtest/gtest.h>

#include <chrono>

#include "util/tasks.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tq::util::ProcessTasks().Join(std::chrono::seconds(30));
    return status;
}
