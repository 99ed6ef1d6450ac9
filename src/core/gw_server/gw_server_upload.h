// The file an upload writes on the gw:server. The data goes to a hidden
// file of its own beside the target and takes the target's name only when
// the upload is whole (Store); a cut upload leaves nothing under that name.
// Meanwhile the target is held: created empty when it was missing and
// locked, so that other uploads take another name and downloads wait until
// it is stored or given up. Any thread; calls never overlap.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/tunnel/receiving_file.h"
#include "core/tunnel/stream_intr.h"

namespace tq::core {

class UploadFile : public StreamIntr {
public:
    // `dir` (a descriptor it takes over) holds `target`, a name without
    // slash, which `held` has open and locked.
    static std::shared_ptr<UploadFile> Begin(int dir, const std::string& target, ReceivingFile held);
    ~UploadFile() override;
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    // Makes the data durable and gives it the target's name; throws
    // FileError, and then the upload is given up.
    void Store();
    // Without Store before it, the upload is given up: its data is removed,
    // and so is the target when it made it.
    void Close() override;
    size_t Read(void* buf, size_t len) override;
    void SetDeadline(net::Deadline d) override;
    size_t Write(const void* buf, size_t len) override;

private:
    UploadFile(int dir, std::string target, ReceivingFile held, std::string part, std::shared_ptr<FileStream> data)
        : dir_(dir), target_(std::move(target)), held_(std::move(held)), part_(std::move(part)), data_(std::move(data)) {}
    void giveUpLocked();
    void releaseLocked();

    std::mutex mu_;
    const int dir_;
    const std::string target_;
    ReceivingFile held_;
    const std::string part_;  // the name the data has until it is stored
    std::shared_ptr<FileStream> data_;
    bool done_ = false;
};

}  // namespace tq::core
