#include "core/gw_server/gw_server_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace tq::core {

namespace {

// Created files: read and write for the owner, read for the others (umask applies).
constexpr unsigned kFileMode = 0644;
// How long a download waits for an upload that still writes its file, and
// how often it looks.
constexpr std::chrono::seconds kWriterWait{30};
constexpr std::chrono::milliseconds kWriterPoll{20};

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw TransferNameRefused(EACCES, "open " + name + ": " + why);
}

// The folder, closed when the open is done.
struct Folder {
    int fd;
    explicit Folder(const std::string& path) : fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (fd < 0) throw OpenFailure(path.empty() ? "." : path, errno);
    }
    explicit Folder(int open) : fd(open) {}
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
    int Release() { return std::exchange(fd, -1); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

void checkName(const std::string& name) {
    if (name.empty()) refuse(name, "the name is empty");
    // A NUL would cut the name the system sees; other control characters
    // name no file anyone means to move.
    for (const char ch : name)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) refuse(name, "the name holds a control character");
    if (name.front() == '/') refuse(name, "the name is absolute");
    for (size_t from = 0; from <= name.size();) {
        size_t slash = name.find('/', from);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(from, slash - from, "..") == 0 && slash - from == 2) refuse(name, "the name has a \"..\" step");
        from = slash + 1;
    }
}

// Opens the name beneath the folder; a symbolic link on the way may not
// lead out of it. Returns -1 with errno set for the callers that retry.
int openBeneath(const Folder& folder, const std::string& name, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? kFileMode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, folder.fd, name.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EXDEV || errno == ELOOP) refuse(name, "the name leads outside the transfer folder");
        return -1;
    }
}

// The descriptor, when it names a regular file, set to blocking again (it
// was opened without, so that a named pipe cannot hold the open).
int regular(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw OpenFailure(name, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(name, "not a regular file");
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

// True when no upload holds the open file and the name still leads to it
// (an upload that was stored meanwhile put other data under the name).
bool settled(const Folder& dir, const std::string& name, int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
    struct stat open {}, named {};
    const int now = openBeneath(dir, name, O_PATH);
    const bool same = now >= 0 && ::fstat(fd, &open) == 0 && ::fstat(now, &named) == 0 &&
                      open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    if (now >= 0) ::close(now);
    ::flock(fd, LOCK_UN);
    return same;
}

}  // namespace

std::shared_ptr<FileStream> OpenDownload(const std::string& folder, const std::string& name,
                                         const std::function<bool()>& waiting) {
    checkName(name);
    Folder dir(folder);
    const auto until = std::chrono::steady_clock::now() + kWriterWait;
    for (;;) {
        const int fd = openBeneath(dir, name, O_RDONLY | O_NONBLOCK);
        if (fd < 0) throw OpenFailure(name, errno);
        auto file = FileStream::Adopt(regular(fd, name), name);
        if (settled(dir, name, fd)) return file;
        file->Close();
        if (std::chrono::steady_clock::now() >= until)
            throw FileError(EBUSY, "open " + name + ": an upload is still writing it");
        if (waiting && !waiting()) throw FileError(ECANCELED, "open " + name + ": the download is no longer wanted");
        std::this_thread::sleep_for(kWriterPoll);
    }
}

UploadTarget OpenUpload(const std::string& folder, const std::string& name, int64_t unixSeconds) {
    checkName(name);
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.empty()) throw OpenFailure(name, EISDIR);
    Folder root(folder);
    // Every name of the upload is one step in the target's directory.
    const int inDir = openBeneath(root, slash == std::string::npos ? "." : name.substr(0, slash), O_PATH | O_DIRECTORY);
    if (inDir < 0) throw OpenFailure(name, errno);
    Folder dir(inDir);
    auto held = OpenReceiving(base, unixSeconds, [&dir](const std::string& n, int flags) {
        const int fd = openBeneath(dir, n, flags | O_NONBLOCK);
        return fd < 0 ? fd : regular(fd, n);
    });
    std::optional<std::string> renamed;
    if (held.renamed) renamed = name.substr(0, slash + 1) + *held.renamed;
    const std::string target = held.renamed ? *held.renamed : base;
    return {UploadFile::Begin(dir.Release(), target, std::move(held)), renamed};
}

}  // namespace tq::core
