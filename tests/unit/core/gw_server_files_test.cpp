// Remote names resolve beneath the transfer folder; uploads get a file of
// their own and no execute permission.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/gw_server/gw_server_files.h"

namespace tq::core {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh tree: `in` is the served folder, `outside` its sibling holding a 6-byte
// file. Inside `in`, the link `out` leads to that sibling, while `inner-link` stays within the
// folder.
class TransferFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. Tests within one process
        // share the path, so a tree left by an aborted run is removed before the new one is built.
        root = fs::temp_directory_path() / ("gws-files-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "in" / "d" / "e");
        fs::create_directories(root / "outside");
        std::ofstream(root / "outside" / "secret") << "secret";
        std::ofstream(root / "in" / "d" / "e" / "f.txt") << "nested";
        fs::create_directory_symlink(root / "outside", root / "in" / "out");
        // The target is relative to the directory holding the link, so it resolves to
        // in/d/e/f.txt.
        fs::create_symlink("d/e/f.txt", root / "in" / "inner-link");
        folder = (root / "in").string();
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
    std::string folder;
};

TEST_F(TransferFiles, NamesLeadingOutAreRefusedNamesInsideAreServed) {
    const struct {
        const char* name;
        bool refused;
    } cases[] = {
        {"/etc/passwd", true}, {"../outside/secret", true}, {"a/../../outside/secret", true},
        {"d/../../outside/secret", true}, {"out/secret", true}, {"d/e/f.txt", false}, {"inner-link", false},
    };
    // "out/secret" has no ".." and no leading slash; it leaves the folder only through the
    // symlink, so a check of the name's text alone would let it pass. "inner-link" is the
    // counterpart: a link as such is no reason to refuse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool upload : {false, true}) {
            try {
                if (upload) OpenUpload(folder, c.name, 1700000000).file->Close();
                else OpenDownload(folder, c.name)->Close();
                // Reached only when the open succeeded, so a name marked refused fails here. An
                // exception of another type escapes the catch and fails the test too.
                EXPECT_FALSE(c.refused);
            } catch (const TransferNameRefused& e) {
                EXPECT_TRUE(c.refused) << e.what();
            }
        }
    }
    // Nothing was written outside.
    EXPECT_EQ(fs::file_size(root / "outside" / "secret"), 6u);
    // This is the name an upload gets when its target is taken, so a write diverted beside the
    // secret would show as well.
    EXPECT_FALSE(fs::exists(root / "outside" / "secret_1700000000"));
}

TEST_F(TransferFiles, MissingDownloadAndDirectoryFail) {
    EXPECT_THROW(OpenDownload(folder, "nothing-here"), FileError);
    // POSIX lets a directory be opened read-only, so a bare open would not produce this error.
    EXPECT_THROW(OpenDownload(folder, "d"), FileError);
}

TEST_F(TransferFiles, UploadsTakeTheNameWhenEmptyElseOneOfTheirOwn) {
    auto fresh = OpenUpload(folder, "new.bin", 1700000000);
    EXPECT_FALSE(fresh.renamed);
    struct stat st {};
    ASSERT_EQ(::stat((root / "in" / "new.bin").c_str(), &st), 0);
    // 0111 covers the execute bits of owner, group and others.
    EXPECT_EQ(st.st_mode & 0111, 0u);
    // A second upload to the same name while the first holds it.
    auto second = OpenUpload(folder, "new.bin", 1700000000);
    ASSERT_TRUE(second.renamed);
    // The suffix is the time passed in. The first upload has written nothing yet, but its hold on
    // the name is enough to move the second one aside.
    EXPECT_EQ(*second.renamed, "new.bin_1700000000");
    fresh.file->Close();

    // Two uploads to a name with data in the same second: two files.
    auto a = OpenUpload(folder, "d/e/f.txt", 1700000001);
    auto b = OpenUpload(folder, "d/e/f.txt", 1700000001);
    ASSERT_TRUE(a.renamed && b.renamed);
    EXPECT_EQ(*a.renamed, "d/e/f.txt_1700000001");
    // Both uploads carry the same time, so the suffix _1700000001 alone cannot tell them apart;
    // the second needs a further difference.
    EXPECT_NE(*a.renamed, *b.renamed);
    a.file->Write("A", 1);
    b.file->Write("B", 1);
    // Still the 6 bytes of "nested": neither upload touched the file that was there.
    EXPECT_EQ(fs::file_size(root / "in" / "d" / "e" / "f.txt"), 6u);
}

TEST_F(TransferFiles, AnUploadTakesItsNameOnlyWhenStored) {
    const fs::path in = root / "in";
    std::ofstream(in / "empty.bin");  // an empty target that was there
    const struct {
        const char* name;
        bool store;
        // An upload closed without Store leaves the name as it found it: "made.bin.cut" does not
        // exist afterwards, while "empty.bin" was there before and stays, at 0 bytes.
        bool namedAfter;  // the name exists afterwards
    } cases[] = {
        {"made.bin", true, true}, {"made.bin.cut", false, false}, {"empty.bin", false, true}, {"d/sub.bin", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto up = OpenUpload(folder, c.name, 1700000000);
        up.file->Write("data", 4);
        // An empty file under the name is allowed at this point; only data showing up before Store
        // is a failure.
        EXPECT_FALSE(fs::exists(in / c.name) && fs::file_size(in / c.name) != 0) << "no data under the name yet";
        if (c.store) up.file->Store();
        else up.file->Close();
        EXPECT_EQ(fs::exists(in / c.name), c.namedAfter);
        if (c.namedAfter) EXPECT_EQ(fs::file_size(in / c.name), c.store ? 4u : 0u);
        EXPECT_THROW(up.file->Write("x", 1), FileError) << "the upload has ended";
    }
    // Each upload object is gone by the end of its loop round, so a leftover dot file would be one
    // that neither Store nor Close removed. The walk does not follow the `out` link.
    for (const auto& e : fs::recursive_directory_iterator(in))
        EXPECT_NE(e.path().filename().string().front(), '.') << "no data left under a name of its own: " << e.path();
}

TEST_F(TransferFiles, NamesWithAControlCharacterAreRefused) {
    // The explicit length 5 keeps the NUL and the "x" after it; built from the bare literal, the
    // string would end at "nul".
    for (const std::string& name : {std::string("nul\0x", 5), std::string("tab\tx"), std::string("del\x7f")}) {
        EXPECT_THROW(OpenUpload(folder, name, 1700000000), TransferNameRefused);
        EXPECT_THROW(OpenDownload(folder, name), TransferNameRefused);
    }
    // A name passed on as a C string would be cut at the NUL and create this file.
    EXPECT_FALSE(fs::exists(root / "in" / "nul"));
}

}  // namespace
}  // namespace tq::core
