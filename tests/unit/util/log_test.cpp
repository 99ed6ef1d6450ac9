/*
 * Captures what the logger prints and inspects the files it leaves under a scratch home.
 * ScratchHome redirects HOME for the whole run, LogTest clears the log folder before each test,
 * and StdoutCapture diverts standard output to a file until Take. Each test calls Init itself,
 * since role, instance and debug flag would otherwise carry over from the test before. Init comes
 * ahead of the capture, so only the logging calls are judged.
 */
#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tq::util {
namespace {

namespace fs = std::filesystem;

// The per-user folder is fixed from HOME at first use, so HOME points at a
// scratch folder before any test runs.
class ScratchHome : public testing::Environment {
public:
    void SetUp() override {
        home = fs::temp_directory_path() / ("tq_log_home_" + std::to_string(::getpid()));
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        // Comes after HOME is set, so nothing this call works out can refer to the real home
        // folder.
        SetBrand(ProductBrand());
    }
    void TearDown() override { fs::remove_all(home); }
    fs::path home;
};
// googletest takes ownership of the environment and deletes it, so g_home must not be deleted.
// Registering it during static initialisation gets it in place before the tests run.
auto* const g_home = static_cast<ScratchHome*>(testing::AddGlobalTestEnvironment(new ScratchHome));

// Collects what the process writes to standard output meanwhile.
class StdoutCapture {
public:
    StdoutCapture() {
        // Text buffered earlier belongs to the real output; without this flush it would land in
        // the capture file.
        std::fflush(stdout);
        // The name depends on the process id alone, so two captures must not overlap.
        file_ = fs::temp_directory_path() / ("tq_log_out_" + std::to_string(::getpid()));
        // Keeps a second descriptor for the real output, which Take needs to restore it.
        saved_ = ::dup(STDOUT_FILENO);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Call this once for each capture: it alone puts standard output back, and it closes saved_ in
    // doing so.
    std::string Take() {
        // Must precede the switch back, or lines still in the buffer would go to the real output
        // and be missing from the result.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        fs::remove(file_);
        return ss.str();
    }

private:
    fs::path file_;
    int saved_;
};

fs::path logFolder() { return fs::path(USER_MAIN() + brand().CONFIG_MAIN); }

std::vector<fs::path> logFiles() {
    std::vector<fs::path> out;
    // The folder is absent until a log file is written, and iterating over a missing folder would
    // throw.
    if (fs::exists(logFolder()))
        for (const auto& e : fs::directory_iterator(logFolder())) out.push_back(e.path());
    // Directory iteration has no defined order.
    std::sort(out.begin(), out.end());
    return out;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogTest : public testing::Test {
protected:
    // Removes the folder itself, so the logger has to create it again when it opens a file.
    void SetUp() override { fs::remove_all(logFolder()); }
};

// A regex fragment for date and time, including the space after it.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST_F(LogTest, ConsoleLinesCarryTheRolePrefix) {
    // Watcher and agent prefixes carry no instance number, and an unknown role is shown as an
    // agent.
    const std::pair<std::string, std::string> cases[] = {
        {"client", " [TQ Client #1] "},       {"server", " [TQ Server #1] "},
        {"gateway", " [TQ Gateway #1] "},     {"gw:client", " [TQ GW:Client #1] "},
        {"gw:server", " [TQ GW:Server #1] "}, {"api", " [TQ API #1] "},
        {"oauth", " [TQ OAuth #1] "},         {"proxy", " [TQ TLS #1] "},
        {"vlan", " [TQ VLAN #1] "},           {"kepware", " [TQ Kepware #1] "},
        {"watcher", " [TQ Watcher] "},        {"agent", " [TQ Agent] "},
        {"whatever", " [TQ Agent] "},
    };
    for (const auto& [mode, prefix] : cases) {
        Init(mode, "1", false);
        StdoutCapture cap;
        InfoLog("ip is prohibited.", "10.0.0.5");
        std::string out = cap.Take();
        // Escapes the characters listed so that the prefix matches literally: "[TQ API #1]"
        // becomes "\[TQ API \#1\]".
        std::string esc = std::regex_replace(prefix, std::regex(R"([\[\]#:])"), R"(\$&)");
        // regex_match covers the whole output, so an extra line would fail too.
        EXPECT_TRUE(std::regex_match(out, std::regex(esc + kStamp + R"(\[ip is prohibited\. 10\.0\.0\.5\]\n)")))
            << mode << ": " << out;
    }
}

TEST_F(LogTest, DebugOffWritesNoFileAndNoDebugLine) {
    Init("client", "1", false);
    StdoutCapture cap;
    DbgLog("hidden");
    InfoLog("shown");
    ErrLog("failed", 3);
    std::string out = cap.Take();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("[shown]"), std::string::npos);
    EXPECT_NE(out.find("[failed 3]"), std::string::npos);
    EXPECT_TRUE(logFiles().empty());
}

TEST_F(LogTest, DebugLinesGoToOneSharedFile) {
    Init("tls", "1", true);  // the tls role's prefix carries the instance: a connectivity file
    StdoutCapture cap;
    InfoLog("started");
    // A list prints as its items in brackets, so this gives [oops [1 2]] on the console and one
    // more pair of brackets in the file.
    ErrLog("oops", std::vector<int>{1, 2});
    DbgLog("detail");
    TQLog("bare");
    std::string out = cap.Take();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"( \[TQ Debug #1\] )" + kStamp + R"(.+=>\[detail\]\n)")));
    EXPECT_NE(out.find("\n[bare]\n"), std::string::npos);

    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d+\.connectivity\.log)")));
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string text = readAll(files[0]);
    // The match covers the whole file: three lines in call order, and no "bare", which TQLog sends
    // to the console only.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"( \[TQ TLS #1\] )" + kStamp + R"(\[\[started\]\]\n)" +
                                                  R"( \[TQ TLS #1\] )" + kStamp + R"(\[\[oops \[1 2\]\]\]\n)" +
                                                  R"( \[TQ Debug #1\] )" + kStamp + R"(\[\[detail\]\]\n)")))
        << text;
}

TEST_F(LogTest, FullFileIsLeftAndANewOneStarted) {
    Init("client", "1", true);
    { StdoutCapture cap; InfoLog("first"); cap.Take(); }
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    const fs::path first = files[0];

    // The limit is compared with the size before writing. At exactly 5242880 bytes the line is
    // still added, which takes the file past the limit, so the next line needs a new file.
    fs::resize_file(first, 5242880);  // at the limit: still appended to
    { StdoutCapture cap; InfoLog("at limit"); cap.Take(); }
    EXPECT_EQ(logFiles().size(), 1u);
    const auto grown = fs::file_size(first);
    EXPECT_GT(grown, 5242880u);

    StdoutCapture cap;
    InfoLog("next");
    std::string out = cap.Take();
    EXPECT_NE(out.find("[TQ Client #1] "), std::string::npos);
    EXPECT_NE(out.find("log " + first.filename().string() + "  exceeds the maximum log size 5242880\n"),
              std::string::npos)
        << out;
    // Neither the notice nor the new line may reach the full file.
    EXPECT_EQ(fs::file_size(first), grown);
    files = logFiles();
    ASSERT_EQ(files.size(), 2u);
    // Picks the file that isn't the first one, without relying on how the numbered names sort.
    const fs::path& second = files[0] == first ? files[1] : files[0];
    EXPECT_TRUE(std::regex_match(second.filename().string(), std::regex(R"(\d+\.connectivity\.log)")));
    EXPECT_NE(readAll(second).find("[[next]]"), std::string::npos);
}

TEST_F(LogTest, StartupPrintCleansWorkingFolderWithoutDebug) {
    const fs::path cwd = fs::current_path();
    const fs::path work = fs::temp_directory_path() / ("tq_log_cwd_" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::current_path(work);
    std::ofstream("connectivity.log") << "old";
    Init("client", "1", false);
    StdoutCapture cap;
    // Acts on the current folder, which is why the test moves into one of its own.
    LGPrint();
    LGPrint();  // nothing left to remove: still fine
    std::string out = cap.Take();
    // Goes back before work is deleted, so that later tests don't run in a removed folder.
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(work / "connectivity.log"));
    // The message names both files although plugin.log never existed here.
    EXPECT_NE(out.find("[cleaned up logging file(s). connectivity.log plugin.log]"), std::string::npos);
    fs::remove_all(work);
}

}  // namespace
}  // namespace tq::util
