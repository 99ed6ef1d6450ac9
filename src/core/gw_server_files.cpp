#include "core/gw_server_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tq::core {

namespace {

// Created files: read and write for the owner, read for the others (umask applies).
constexpr unsigned kFileMode = 0644;

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw TransferNameRefused(EACCES, "open " + name + ": " + why);
}

// The folder, closed when the open is done.
struct Folder {
    int fd;
    explicit Folder(const std::string& path) : fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (fd < 0) throw OpenFailure(path.empty() ? "." : path, errno);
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

}  // namespace

std::shared_ptr<FileStream> OpenDownload(const std::string& folder, const std::string& name) {
    checkName(name);
    Folder dir(folder);
    const int fd = openBeneath(dir, name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) throw OpenFailure(name, errno);
    return FileStream::Adopt(regular(fd, name), name);
}

ReceivingFile OpenUpload(const std::string& folder, const std::string& name, int64_t unixSeconds) {
    checkName(name);
    Folder dir(folder);
    return OpenReceiving(name, unixSeconds, [&dir](const std::string& n, int flags) {
        const int fd = openBeneath(dir, n, flags | O_NONBLOCK);
        return fd < 0 ? fd : regular(fd, n);
    });
}

}  // namespace tq::core
