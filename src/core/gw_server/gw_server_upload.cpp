#include "core/gw_server/gw_server_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tq::core {

namespace {

// Read and write for the owner, read for the others (umask applies), as
// every file that receives data.
constexpr unsigned kPartMode = 0644;

// A name of this process's own in `dir`, created exclusively; -1 with errno.
int createPart(int dir, std::string& name) {
    static std::atomic<unsigned long> next{0};
    for (;;) {
        name = ".tq-upload-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPartMode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

}  // namespace

std::shared_ptr<UploadFile> UploadFile::Begin(int dir, const std::string& target, ReceivingFile held) {
    std::string part;
    const int fd = createPart(dir, part);
    if (fd < 0) {
        const int err = errno;
        RemoveMade(dir, target, held);
        ::close(dir);
        throw OpenFailure(target, err);
    }
    auto data = FileStream::Adopt(fd, target);  // failures name the target, as the client asked for it
    return std::shared_ptr<UploadFile>(new UploadFile(dir, target, std::move(held), std::move(part), std::move(data)));
}

UploadFile::~UploadFile() {
    {
        std::lock_guard lk(mu_);
        giveUpLocked();
    }
    ::close(dir_);
}

void UploadFile::Store() {
    std::lock_guard lk(mu_);
    if (done_) throw FileError(EBADF, "store " + target_ + ": the upload has ended");
    int err = 0;
    const char* op = "sync";
    if (::fsync(data_->Fd()) != 0) {
        err = errno;
    } else {
        try {
            data_->Close();  // some file systems report a full disk only here
        } catch (const FileError& e) {
            err = e.code();
            op = "close";
        }
        if (err == 0 && ::renameat(dir_, part_.c_str(), dir_, target_.c_str()) != 0) {
            err = errno;
            op = "rename";
        }
    }
    if (err != 0) {
        giveUpLocked();
        throw FileFailure(op, target_, err);
    }
    done_ = true;
    releaseLocked();
}

void UploadFile::Close() {
    std::lock_guard lk(mu_);
    giveUpLocked();
}

size_t UploadFile::Read(void* buf, size_t len) {
    std::lock_guard lk(mu_);
    return data_->Read(buf, len);
}

void UploadFile::SetDeadline(net::Deadline d) { data_->SetDeadline(d); }

size_t UploadFile::Write(const void* buf, size_t len) {
    std::lock_guard lk(mu_);
    if (done_) throw FileError(EBADF, "write " + target_ + ": the upload has ended");
    return data_->Write(buf, len);
}

void UploadFile::giveUpLocked() {
    if (done_) return;
    done_ = true;
    ::unlinkat(dir_, part_.c_str(), 0);
    // Before the lock goes: a download waiting for the target finds it gone.
    RemoveMade(dir_, target_, held_);
    if (data_->Fd() >= 0) {
        try {
            data_->Close();
        } catch (const FileError&) {
        }
    }
    releaseLocked();
}

void UploadFile::releaseLocked() {
    try {
        held_.file->Close();
    } catch (const FileError&) {
        // closed already
    }
}

}  // namespace tq::core
