// The files of the gw:server's side of a file transfer. Every remote name
// resolves beneath one folder (util::TransferDir(), else the working
// directory): an absolute name, a ".." step or a symbolic link that leads
// out is refused. Files that receive data are created without execute
// permission, and an upload never writes into a file another upload holds.
// Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/receiving_file.h"
#include "core/stream_intr.h"

namespace tq::core {

// A remote name that would reach outside the transfer folder.
class TransferNameRefused : public FileError {
public:
    using FileError::FileError;
};

// The file of a download, opened for reading; throws FileError (and
// TransferNameRefused) when it cannot be served.
std::shared_ptr<FileStream> OpenDownload(const std::string& folder, const std::string& name);

// The file an upload writes, created when missing; held exclusively until
// it is closed. Throws FileError (and TransferNameRefused).
ReceivingFile OpenUpload(const std::string& folder, const std::string& name, int64_t unixSeconds);

// A stream whose reads, writes and close never overlap, for a file that one
// task reads while another may close it (a closed descriptor number can be
// reused at once).
class SerializedStream : public StreamIntr {
public:
    explicit SerializedStream(StreamPtr s) : s_(std::move(s)) {}
    void Close() override {
        std::lock_guard lk(mu_);
        s_->Close();
    }
    size_t Read(void* buf, size_t len) override {
        std::lock_guard lk(mu_);
        return s_->Read(buf, len);
    }
    void SetDeadline(net::Deadline d) override { s_->SetDeadline(d); }
    size_t Write(const void* buf, size_t len) override {
        std::lock_guard lk(mu_);
        return s_->Write(buf, len);
    }

private:
    std::mutex mu_;
    StreamPtr s_;
};

}  // namespace tq::core
