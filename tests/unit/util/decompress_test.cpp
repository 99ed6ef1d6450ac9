/*
 * Builds small archives on the spot and checks what Decompress leaves beside them. A test fills
 * root_/stage, has pack write the archive into root_/out, and then unpacks it there, so archive
 * and results share one folder. Several failures are matched on their message, so a change of
 * wording in the extractor shows up here.
 */
#include "util/decompress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tq::util {
namespace {

namespace fs = std::filesystem;

// Archives are made with the system's tar from a staging folder.
class DecompressTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps simultaneous runs apart. Tests within one process reuse the same
        // path, so it is wiped before the folders are made.
        root_ = fs::temp_directory_path() / ("tq_unpack_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "stage");
        fs::create_directories(root_ / "out");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Packs exactly the named staging entries into out/<name> and returns its path.
    std::string pack(const std::string& entries, const std::string& name = "a.tgz", bool gzip = true) {
        // entries goes into the command as it stands, so it can hold several names or even tar
        // options, as the climbing test does.
        std::string archive = (root_ / "out" / name).string();
        // With --no-recursion a folder name packs just the folder's own entry. Files inside must
        // be named too: "release release/tq-agent-linux" gives two entries, in that order.
        std::string cmd = "tar --no-recursion -C " + (root_ / "stage").string() + (gzip ? " -czf " : " -cf ") +
                          archive + " " + entries;
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and this
        // function returns a string.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return archive;
    }
    fs::path root_;
};

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(DecompressTest, FolderEntryAndExecutableUnderTheGivenName) {
    fs::create_directories(root_ / "stage" / "release");
    std::ofstream(root_ / "stage" / "release" / "tq-agent-linux") << "#!/bin/sh\necho hi\n";
    std::string archive = pack("release release/tq-agent-linux");

    std::string path = Decompress(archive, "agent.bin");
    EXPECT_EQ(path, (root_ / "out" / "agent.bin").string());
    EXPECT_EQ(readAll(path), "#!/bin/sh\necho hi\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The staged file was created by ofstream, which sets no execute bit, so the bit must come
    // from the extraction.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(fs::is_directory(root_ / "out" / "release"));

    // The folder entry exists now: a second extraction stops there.
    try {
        Decompress(archive, "agent.bin");
        ADD_FAILURE() << "second extraction succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("release"), std::string::npos) << e.what();
    }
}

TEST_F(DecompressTest, SymbolicLinkIsAnUnknownType) {
    std::ofstream(root_ / "stage" / "target") << "x";
    fs::create_symlink("target", root_ / "stage" / "link");
    std::string archive = pack("link");
    try {
        Decompress(archive, "agent.bin");
        ADD_FAILURE() << "link accepted";
    } catch (const std::runtime_error& e) {
        // The whole text is compared; 2 is tar's type flag for a symbolic link.
        EXPECT_STREQ(e.what(), "ExtractTarGz: uknown type: 2 in link");
    }
}

TEST_F(DecompressTest, ClimbingFolderEntriesAreSkipped) {
    fs::create_directories(root_ / "stage" / "x");
    std::ofstream(root_ / "stage" / "x" / "f") << "data";
    // -P keeps the leading ".."; the folder would land outside out/.
    std::string archive = pack("--transform=s,^x,../escaped, -P x x/f");
    // The transform turns x into ../escaped and x/f into ../escaped/f, so the folder would resolve
    // to root_/escaped. The file still comes out because it takes the given name, not its own.
    std::string path = Decompress(archive, "f.bin");
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    EXPECT_EQ(readAll(path), "data");
}

TEST_F(DecompressTest, EmptyResultAndReadFailures) {
    fs::create_directories(root_ / "stage" / "only");
    // An archive holding only folders is no error: the returned path is just empty.
    EXPECT_EQ(Decompress(pack("only"), "x"), "");
    EXPECT_THROW(Decompress((root_ / "out" / "missing.tgz").string(), "x"), std::runtime_error);
    EXPECT_THROW(Decompress(pack("only", "p.tar", false), "x"), std::runtime_error);  // not gzip
}

TEST_F(DecompressTest, TheUnpackedSizeIsBoundedAndAFailureLeavesNothing) {
    fs::create_directories(root_ / "stage" / "rel");
    std::ofstream(root_ / "stage" / "rel" / "a") << std::string(600 << 10, 'a');
    std::ofstream(root_ / "stage" / "rel" / "b") << std::string(600 << 10, 'b');
    // Each file has 614400 bytes. The first bound, 512000, is already too small for a alone. The
    // second, 1048576, has room for a, but a and b together make 1228800, so b is the entry named.
    const struct {
        const char* name;
        std::string entries;
        uint64_t most;
        const char* named;  // the entry the failure names
    } cases[] = {
        {"one entry declared past the bound", "rel rel/a", 500 << 10, "rel/a"},
        {"entries that pass it together", "rel rel/a rel/b", 1 << 20, "rel/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = pack(c.entries);
        try {
            Decompress(archive, "agent.bin", c.most);
            ADD_FAILURE() << "unpacked past the bound";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("ExtractTarGz: ") + c.named + " would pass the limit of " +
                                                 std::to_string(c.most) + " unpacked bytes (TQ_MAX_UNPACKED_BYTES)");
        }
        // The folder entry precedes the failing file in both archives, so it must be undone or
        // never made.
        EXPECT_FALSE(fs::exists(root_ / "out" / "agent.bin"));
        EXPECT_FALSE(fs::exists(root_ / "out" / "rel"));
        // Within the bound the same archive unpacks.
        EXPECT_EQ(Decompress(archive, "agent.bin", 2 << 20), (root_ / "out" / "agent.bin").string());
        // An existing rel would stop the next case. agent.bin stays, so the second case starts
        // with an old one and its failing run must still end without it.
        fs::remove_all(root_ / "out" / "rel");
    }
}

}  // namespace
}  // namespace tq::util
