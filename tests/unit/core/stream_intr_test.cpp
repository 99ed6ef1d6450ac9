/*
 * Checks the stream classes through their shared read, write and close interface, once over a file
 * and once over an in-process connection pair. What one side writes must be read back whole, and
 * file failures must name the operation and the path.
 */
#include "core/tunnel/stream_intr.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "net/pipe_conn.h"

namespace tq::core {
namespace {

std::string readAll(StreamIntr& s) {
    std::string out;
    // A buffer shorter than the texts forces several reads: the 18 bytes of the file text need at
    // least three, and a read of 0 ends the loop.
    char buf[7];
    while (size_t n = s.Read(buf, sizeof buf)) out.append(buf, n);
    return out;
}

TEST(FileStream, WritesReadsAndReportsFailuresWithThePath) {
    const std::string path = ::testing::TempDir() + "stream_intr_test.bin";
    {
        auto f = FileStream::Open(path, O_RDWR | O_CREAT | O_TRUNC);
        EXPECT_EQ(f->Write("hello, file stream", 18), 18u);
        EXPECT_EQ(f->Size(), 18);
        f->Close();
        try {
            f->Close();
            FAIL();
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()), "close " + path + ": file already closed");
        }
        EXPECT_THROW(f->Read(nullptr, 0), FileError);
    }
    auto r = FileStream::Open(path, O_RDONLY);
    EXPECT_EQ(readAll(*r), "hello, file stream");
    EXPECT_THROW(r->SetDeadline({}), FileError);
    try {
        FileStream::Open(path + ".missing/x", O_RDONLY);
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "open " + path + ".missing/x: no such file or directory");
    }
}

TEST(TcpStream, CarriesBytesAndEndsAtClose) {
    auto [a, b] = net::pipeConns();
    TcpStream sa(a), sb(b);
    EXPECT_EQ(sa.Write("across", 6), 6u);
    sa.Close();
    EXPECT_EQ(readAll(sb), "across");
}

}  // namespace
}  // namespace tq::core
