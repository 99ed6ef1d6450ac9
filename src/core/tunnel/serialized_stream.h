// SerializedStream: a stream whose reads, writes and close never overlap,
// for a file that one task reads while another may close it (a closed
// descriptor number can be reused at once). Both ends of a file transfer
// use it. Any thread.
#pragma once

#include <mutex>

#include "core/tunnel/stream_intr.h"

namespace tq::core {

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
