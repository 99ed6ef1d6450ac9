// Reading "plugins.yml" and the command line each plugin gets.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugin/plugin.h"
#include "util/base64.h"

namespace tq::plugin {
namespace {

// Runs the test in a fresh working folder.
class InFolder : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("plugin-list-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path old_, dir_;
};

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(InFolder, TheListNeedsItsHeaderAsAMapping) {
    EXPECT_NE(failure([] { Plugin::NewPlugin("tq-plugin"); }), "") << "no file";
    for (const char* text : {"other: {a: 1}\n", "tq-plugin:\n", "tq-plugin: [a]\n", "tq-plugin: text\n"}) {
        std::ofstream("plugins.yml") << text;
        EXPECT_EQ(failure([] { Plugin::NewPlugin("tq-plugin"); }), "invalid plugin header.tq-plugin") << text;
    }
    std::ofstream("plugins.yml") << "tq-plugin: {p: {status: active, command: x}}\n";
    EXPECT_EQ(Plugin::NewPlugin("tq-plugin")->Content["p"]["command"].as<std::string>(), "x");
}

TEST(PluginCommandLine, SplitAtEverySpaceThenTheEntryInBase64) {
    YAML::Node entry = YAML::Load("{status: active, command: prog  a b, b: [1, \"2\"], a: {z: 1, y: ''}}");
    auto words = CommandLine("prog  a b", entry);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 5),
              (std::vector<std::string>{"prog", "", "a", "b", "-plg"}));
    const std::string yaml = util::Base64Decode(words[5]);
    EXPECT_EQ(yaml, EntryYAML(entry));
    // Keys sorted at every level; quoted texts stay texts.
    EXPECT_LT(yaml.find("a:"), yaml.find("b:"));
    EXPECT_LT(yaml.find("b:"), yaml.find("command:"));
    EXPECT_LT(yaml.find("y:"), yaml.find("z:"));
    YAML::Node back = YAML::Load(yaml);
    EXPECT_EQ(back["command"].as<std::string>(), "prog  a b");
    EXPECT_EQ(back["b"][1].Tag(), "!");
    EXPECT_EQ(back["a"]["y"].as<std::string>(), "");
    EXPECT_EQ(back.size(), 4u);
}

}  // namespace
}  // namespace tq::plugin
