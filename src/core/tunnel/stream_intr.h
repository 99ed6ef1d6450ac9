// StreamIntr: a local byte stream of a tunnel end (a TCP connection to an
// application or a resource, or an open file of a file transfer). One
// reader, one writer and a closer may use a stream at the same time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/conn.h"

namespace tq::core {

// A failed file operation: "<op> <path>: <reason>"; `code` is the errno value.
class FileError : public std::runtime_error {
public:
    FileError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};
// The failure of `op` on `path`: "<op> <path>: <reason>" for errno `err`.
FileError FileFailure(const char* op, const std::string& path, int err);
// The failure of opening `path`: "open <path>: <reason>" for errno `err`.
FileError OpenFailure(const std::string& path, int err);

class StreamIntr {
public:
    virtual ~StreamIntr() = default;
    // Failures are thrown (net::NetError for connections, FileError for files).
    virtual void Close() = 0;
    // A close that tells the peer the stream was cut, where it can.
    virtual void Reset() { Close(); }
    // Reads at least one byte; 0 means end of stream.
    virtual size_t Read(void* buf, size_t len) = 0;
    virtual void SetDeadline(net::Deadline d) = 0;
    // Writes every byte; returns their count.
    virtual size_t Write(const void* buf, size_t len) = 0;
    // Write while more follows at once; the bytes may wait for it until Push
    // or a plain Write.
    virtual size_t WriteMore(const void* buf, size_t len) { return Write(buf, len); }
    virtual void Push() {}
    // Whether a Read would return at once, where the stream can tell.
    virtual bool ReadReady() { return false; }
    // The CPU that took in the stream's last packet, or -1.
    virtual int IncomingCpu() const { return -1; }
};

using StreamPtr = std::shared_ptr<StreamIntr>;

// A network connection (TCP or TLS) as a stream.
class TcpStream : public StreamIntr {
public:
    explicit TcpStream(net::ConnPtr c) : c_(std::move(c)) {}
    void Close() override { c_->close(); }
    void Reset() override { c_->reset(); }
    size_t Read(void* buf, size_t len) override { return c_->read(buf, len); }
    void SetDeadline(net::Deadline d) override;
    size_t Write(const void* buf, size_t len) override;
    size_t WriteMore(const void* buf, size_t len) override;
    void Push() override { c_->push(); }
    bool ReadReady() override { return c_->readable() > 0; }
    int IncomingCpu() const override { return c_->incomingCpu(); }
    const net::ConnPtr& Conn() const { return c_; }

private:
    net::ConnPtr c_;
};

// An open file as a stream. Reads and writes go to the file position.
class FileStream : public StreamIntr {
public:
    // `flags` as for open(2); failures read "open <path>: <reason>".
    static std::shared_ptr<FileStream> Open(const std::string& path, int flags, unsigned mode = 0644);
    // Takes over an open descriptor; `path` names it in failures.
    static std::shared_ptr<FileStream> Adopt(int fd, std::string path) {
        return std::shared_ptr<FileStream>(new FileStream(fd, std::move(path)));
    }
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    void Close() override;  // a second Close fails with "close <path>: file already closed"
    size_t Read(void* buf, size_t len) override;
    // Files have no deadlines: fails with "file type does not support deadline".
    void SetDeadline(net::Deadline d) override;
    size_t Write(const void* buf, size_t len) override;
    int64_t Size() const;
    const std::string& Name() const { return path_; }
    // The descriptor, for calls the stream does not wrap (fstat, fsync);
    // -1 once closed.
    int Fd() const { return fd_.load(); }

private:
    FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    [[noreturn]] void fail(const char* op, int err) const;
    int liveFd(const char* op) const;

    std::atomic<int> fd_;
    std::string path_;
};

}  // namespace tq::core
