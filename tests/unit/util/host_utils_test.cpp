/*
 * Checks separate helpers for random strings, list lookups, number parsing, files, host addresses
 * and heap figures. The file tests use the InWorkFolder fixture and expect its dir_ to be the
 * current folder; the others need no setup. Addresses and heap sizes differ between machines, so
 * those are mostly checked by how they relate to each other.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "util/files.h"
#include "util/host_addrs.h"
#include "util/memstats.h"
#include "util/rand.h"
#include "util/strings.h"
#include "unit/util/work_folder.h"

namespace tq::util {
namespace {

namespace fs = std::filesystem;

using test::InWorkFolder;

TEST(RandStringRunes, DrawsFromTheRightAlphabet) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    EXPECT_EQ(RandStringRunes(0), "");
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        std::string s = RandStringRunes(10);
        ASSERT_EQ(s.size(), 10u);
        for (char c : s) {
            ASSERT_NE(letters.find(c), std::string::npos) << s;
            seen.insert(c);
        }
        for (char c : RandStringRunes(8, true)) ASSERT_TRUE(c >= '0' && c <= '9');
    }
    // 2000 characters are drawn from 62 possible ones. A generator that left out one letter case
    // would reach 36 at most.
    EXPECT_GT(seen.size(), 50u);  // the whole alphabet is in use
}

TEST(RandStringRunes, ConcurrentDrawsStayWellFormed) {
    std::vector<std::thread> ts;
    std::vector<std::string> out(8);
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            // Each thread writes only its own slot, so out needs no lock and the generator is what
            // the threads contend for.
            for (int i = 0; i < 500; ++i) out[t] = RandStringRunes(10);
        });
    for (auto& t : ts) t.join();
    for (const auto& s : out) EXPECT_EQ(s.size(), 10u);
}

TEST(Lists, TrimmedAndExactLookups) {
    const std::vector<std::string> list = {"USER", "ADMIN", " X "};
    // posString trims the sought text, so " ADMIN " is found at index 1, while StringInSlice
    // compares it as given.
    EXPECT_EQ(posString(list, " ADMIN "), 1);
    EXPECT_FALSE(StringInSlice(" ADMIN ", list));
    EXPECT_TRUE(StringInSlice("ADMIN", list));
    EXPECT_EQ(posString(list, "X"), -1);  // entries are not trimmed
    EXPECT_EQ(posString(list, "none"), -1);
}

TEST(ParseDecimalInt, SignedDecimalOnlyWithTheParsersTexts) {
    // Leading zeros don't switch to octal: "0060" is 60, not 48. Both ends of the int64 range
    // still parse.
    const std::pair<std::string, int64_t> good[] = {
        {"60", 60}, {"+7", 7}, {"-15", -15}, {"0060", 60},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
    for (const auto& [text, v] : good) EXPECT_EQ(ParseDecimalInt(text), v) << text;
    // Well-formed numbers outside the range get their own reason: 9223372036854775808 is one above
    // INT64_MAX.
    const std::pair<std::string, const char*> bad[] = {
        {"", "invalid syntax"}, {"-", "invalid syntax"}, {" 5", "invalid syntax"}, {"5m", "invalid syntax"},
        {"0x10", "invalid syntax"}, {"9223372036854775808", "value out of range"},
        {"-99999999999999999999", "value out of range"}};
    for (const auto& [text, why] : bad) {
        try {
            ParseDecimalInt(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "strconv.ParseInt: parsing \"" + text + "\": " + why);
        }
    }
}

TEST_F(InWorkFolder, FilesAreTakenBelowTheWorkingFolder) {
    fs::create_directories("sub");
    std::ofstream("sub/f.txt") << "hello";
    auto bytes = ReadFile("sub/f.txt");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
    bytes = ReadFile("/sub/f.txt");  // a leading slash stays below the working folder
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
    EXPECT_THROW(ReadFile("missing.txt"), std::runtime_error);
    EXPECT_EQ(GetPath({"a", "b"}), dir_.string() + "/a/b");
    EXPECT_EQ(GetPath(), dir_.string());
}

TEST_F(InWorkFolder, SaveTruncatesAndAppendNeedsAnExistingFile) {
    // The second text is shorter on purpose. Without truncation the file would start with "abng",
    // and that is what the read below would return.
    SaveToFile("out.txt", "long content");
    SaveToFile("out.txt", "ab");
    AppendToFile("out.txt", "cd");
    std::ifstream in("out.txt");
    std::string s;
    in >> s;
    EXPECT_EQ(s, "abcd");
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat("out.txt", &st), 0);
    // The expected mode depends on the caller's mask: 022 leaves 0644, while 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_THROW(AppendToFile("absent.txt", "x"), std::runtime_error);
    // A refused append must not create the file either.
    EXPECT_FALSE(fs::exists("absent.txt"));
}

TEST(HostAddrs, LoopbackIsListedButNeverExternal) {
    auto all = GetCurrentIPAddrs();
    EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
    // A host may have no address besides loopback, so the exception is an accepted outcome,
    // provided its text matches.
    try {
        std::string ip = ExternalIP();
        // rfind with position 0 matches only at the start, so a non-zero result means the address
        // doesn't begin with "127.".
        EXPECT_NE(ip.rfind("127.", 0), 0u);
        EXPECT_NE(std::find(all.begin(), all.end(), ip), all.end());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "IP address info restricted.");
    }
}

TEST(MemStats, LiveHeapFollowsAllocations) {
    MemStats before = ReadMemStats();
    auto block = std::make_unique<char[]>(32 << 20);
    block[0] = 1;
    MemStats during = ReadMemStats();
    // The block is still alive at the second reading, so the heap must have grown by at least its
    // 33554432 bytes.
    EXPECT_GE(during.HeapAlloc - before.HeapAlloc, double(32 << 20));
    EXPECT_EQ(during.Alloc, during.HeapAlloc);
    EXPECT_GE(during.HeapSys, during.HeapAlloc);
    EXPECT_GE(during.Sys, during.HeapSys);
    EXPECT_EQ(during.Lookups, 0);  // not known on this platform
}

}  // namespace
}  // namespace tq::util
