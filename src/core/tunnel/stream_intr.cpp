/*
 * Carries tunnel bytes to and from a network connection or an open file, and turns errno values of
 * file calls into FileError texts. The connection side hands each call to its net connection. The
 * file side keeps its descriptor in an atomic, which Close and the destructor swap for -1 so that
 * just one of them closes it. Read, Write and Size fetch it through liveFd, which throws EBADF
 * once it is gone.
 */
#include "core/tunnel/stream_intr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tq::core {

namespace {
// The platform's text, lower-cased at the start as error texts are elsewhere.
std::string reason(int err) {
    std::string r = std::strerror(err);
    // Changes the first letter alone: "No such file" becomes "no such file".
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
    return r;
}
}  // namespace

FileError FileFailure(const char* op, const std::string& path, int err) {
    return FileError(err, std::string(op) + " " + path + ": " + reason(err));
}

FileError OpenFailure(const std::string& path, int err) { return FileFailure("open", path, err); }

void TcpStream::SetDeadline(net::Deadline d) {
    c_->setReadDeadline(d);
    c_->setWriteDeadline(d);
}

size_t TcpStream::Write(const void* buf, size_t len) {
    c_->write(buf, len);
    return len;
}

size_t TcpStream::WriteMore(const void* buf, size_t len) {
    iovec one{const_cast<void*>(buf), len};
    c_->writevMore(&one, 1);
    return len;
}

std::shared_ptr<FileStream> FileStream::Open(const std::string& path, int flags, unsigned mode) {
    // O_CLOEXEC is added to whatever the caller asks for, so that a program started by exec does
    // not inherit the descriptor.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) throw OpenFailure(path, errno);
    return std::shared_ptr<FileStream>(new FileStream(fd, path));
}

FileStream::~FileStream() {
    // A destructor must not throw, so unlike Close it drops the result of the close.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void FileStream::fail(const char* op, int err) const { throw FileFailure(op, path_, err); }

int FileStream::liveFd(const char* op) const {
    int fd = fd_.load();
    if (fd < 0)
        throw FileError(EBADF, std::string(op) + " " + path_ + ": file already closed");
    return fd;
}

void FileStream::Close() {
    int fd = fd_.exchange(-1);
    // The member is already -1 here, so liveFd throws and the close below is not reached.
    if (fd < 0) liveFd("close");
    if (::close(fd) != 0) fail("close", errno);
}

size_t FileStream::Read(void* buf, size_t len) {
    int fd = liveFd("read");
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        // Zero, the end of the file, is returned like any other count; a signal's EINTR repeats
        // the call.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) fail("read", errno);
    }
}

void FileStream::SetDeadline(net::Deadline) {
    throw FileError(ENOTSUP, "file type does not support deadline");
}

size_t FileStream::Write(const void* buf, size_t len) {
    int fd = liveFd("write");
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    // A write may take only part: of 10 bytes, 6 may go first, and the next call starts at offset
    // 6 with 4 left.
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", errno);
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

int64_t FileStream::Size() const {
    struct stat st {};
    if (::fstat(liveFd("stat"), &st) != 0) fail("stat", errno);
    return static_cast<int64_t>(st.st_size);
}

}  // namespace tq::core
