// A test base that runs each test inside a fresh working folder of its own
// process and removes it afterwards. Test thread only.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tq::test {

class InWorkFolder : public testing::Test {
protected:
    void SetUp() override {
        saved_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("tq_work_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(saved_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path saved_, dir_;
};

}  // namespace tq::test
