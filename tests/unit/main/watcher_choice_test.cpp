// The watcher's pure decisions: which instance a request goes to, the
// instance command line and the restart back-off.
#include <gtest/gtest.h>

#include "main/watcher.h"

namespace tq::main {
namespace {

conf::SettingsMap flags(std::initializer_list<std::pair<const char*, const char*>> kv) {
    conf::SettingsMap m;
    for (auto [k, v] : kv) m[k] = std::make_shared<conf::Setting>(conf::Setting{k, std::string(v)});
    return m;
}

TEST(WatcherChoice, HeaderNamesAnIndexOrTheRequestGoesInTurn) {
    WatcherConfig wc;
    wc.InitPort = 17990;
    wc.NumInst = 3;
    for (int i = 0; i < 3; ++i) {
        CmdInfo info;
        info.RefID = std::to_string(i);
        info.Port = std::to_string(17991 + i);
        wc.procList.Record(info.RefID, nullptr, info);
    }
    struct Case {
        std::string header, port;
    };
    // In-turn choices take 17991, 17992, 17993, 17991, ... across the table.
    const std::vector<Case> cases = {{"", "17991"},         {"a:2", "17993"}, {"no-colon", "17992"},
                                     {"a:1:x", "17992"},    {"a:7", "17993"}, {"a:", "17991"},
                                     {"tenant:0", "17991"}, {"", "17992"}};
    // The order of the cases matters because they share one counter. A number after the first
    // colon that names a recorded instance picks it and leaves the counter alone; a:1:x gives
    // instance 1. The other five headers, among them a:7 and a:, take 17991, 17992, 17993, 17991
    // and 17992 in turn, hence the 5 below.
    for (const auto& c : cases) EXPECT_EQ(ChooseInstancePort(wc, c.header), c.port) << c.header;
    EXPECT_EQ(wc.NumHit.load(), 5);

    WatcherConfig none;
    EXPECT_EQ(ChooseInstancePort(none, ""), "");
    // With an empty table even a well-formed header yields no port.
    EXPECT_EQ(ChooseInstancePort(none, "a:0"), "");
}

TEST(WatcherChoice, InstanceCommandLineInOrder) {
    auto m = flags({{"_md", "gateway"}, {"_zn", "z1"}, {"_sh", "https://svc"}, {"_tk", "t0"}, {"_gh", "wss://gw"}});
    // The port and the instance number come from the arguments, the rest from the map, and -dbg is
    // added although no setting asks for it.
    EXPECT_EQ(InstanceArgs("/h/.tq/v9", m, "17992", "1"),
              (std::vector<std::string>{"/h/.tq/v9", "-mod", "gateway", "-zon", "z1", "-sst", "https://svc", "-gpt",
                                        "17992", "-ins", "1", "-tkn", "t0", "-hst", "wss://gw", "-dbg"}));
}

TEST(WatcherChoice, RestartsBackOffUpToAMinute) {
    // The delay doubles from 10 seconds: the fourth failure would give 80 and is held at 60. A
    // count of 1000 must not overflow on the way to that limit.
    const std::vector<std::pair<int, int>> cases = {{1, 10}, {2, 20}, {3, 40}, {4, 60}, {9, 60}, {1000, 60}};
    for (auto [failures, seconds] : cases) EXPECT_EQ(RestartDelay(failures).count(), seconds) << failures;
}

TEST(WatcherChoice, AClosedTableRecordsNothingMore) {
    ProcessLocker table;
    CmdInfo info;
    info.Port = "1";
    EXPECT_TRUE(table.Record("0", nullptr, info));
    table.SetBackOff("0", 2, Clock::time_point{} + std::chrono::seconds(5));
    info.Port = "2";
    // Recording the same instance again replaces its port but must not reset its failures.
    EXPECT_TRUE(table.Record("0", nullptr, info));
    EXPECT_EQ(table.Get("0")->Port, "2");
    EXPECT_EQ(table.Get("0")->Failures, 2) << "a restart keeps the back-off";
    EXPECT_TRUE(table.Close().empty());
    // After Close a new entry is refused and leaves no trace in the table.
    EXPECT_FALSE(table.Record("1", nullptr, info));
    EXPECT_FALSE(table.Get("1").has_value());
}

}  // namespace
}  // namespace tq::main
