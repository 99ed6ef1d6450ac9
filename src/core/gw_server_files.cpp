#include "core/gw_server_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tq::core {

namespace {

// Created files: read and write for the owner, read for the others (umask applies).
constexpr unsigned kFileMode = 0644;

std::string reason(int err) {
    std::string r = std::strerror(err);
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
    return r;
}

[[noreturn]] void fail(const std::string& name, int err) { throw FileError(err, "open " + name + ": " + reason(err)); }

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw TransferNameRefused(EACCES, "open " + name + ": " + why);
}

// The folder, closed when the open is done.
struct Folder {
    int fd;
    explicit Folder(const std::string& path) : fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (fd < 0) fail(path.empty() ? "." : path, errno);
    }
    ~Folder() { ::close(fd); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

void checkName(const std::string& name) {
    if (name.empty()) refuse(name, "the name is empty");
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

// The open file, when it is a regular file.
std::shared_ptr<FileStream> regular(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail(name, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(name, "not a regular file");
    }
    return FileStream::Adopt(fd, name);
}

}  // namespace

std::string TimestampName(const std::string& name, int64_t unixSeconds) { return name + "_" + std::to_string(unixSeconds); }

std::shared_ptr<FileStream> OpenDownload(const std::string& folder, const std::string& name) {
    checkName(name);
    Folder dir(folder);
    // Without blocking, so a named pipe cannot hold the handler; refused below.
    const int fd = openBeneath(dir, name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) fail(name, errno);
    auto file = regular(fd, name);
    ::fcntl(fd, F_SETFL, 0);
    return file;
}

UploadTarget OpenUpload(const std::string& folder, const std::string& name, int64_t unixSeconds) {
    checkName(name);
    Folder dir(folder);
    const int fd = openBeneath(dir, name, O_RDWR | O_CREAT | O_NONBLOCK);
    if (fd < 0) fail(name, errno);
    auto file = regular(fd, name);
    ::fcntl(fd, F_SETFL, 0);
    // An empty file that no other upload holds receives the data itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && file->Size() == 0) return {file, std::nullopt};
    file->Close();
    // A name of its own: the timestamp name, or the first free one after it
    // when another upload took it in the same second.
    const std::string stamped = TimestampName(name, unixSeconds);
    for (int n = 0;; ++n) {
        const std::string candidate = n == 0 ? stamped : stamped + "_" + std::to_string(n);
        const int cfd = openBeneath(dir, candidate, O_RDWR | O_CREAT | O_EXCL);
        if (cfd < 0) {
            if (errno == EEXIST) continue;
            fail(candidate, errno);
        }
        ::flock(cfd, LOCK_EX | LOCK_NB);
        return {regular(cfd, candidate), candidate};
    }
}

}  // namespace tq::core
