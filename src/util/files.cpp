/*
 * Reads and writes files through raw descriptors, with paths built by appending to the current
 * working directory. Saving and appending share writeFile and differ only in the open flags.
 * System call failures become exceptions that carry the operation, the path and the errno text.
 */
#include "util/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tq::util {

namespace {

std::runtime_error sysError(const std::string& op, const std::string& path) {
    return std::runtime_error(op + " " + path + ": " + std::strerror(errno));
}

void writeFile(const std::string& path, int flags, const std::string& bytes, const char* op) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw sysError(op, path);
    size_t off = 0;
    // write may take fewer bytes than asked, so the loop goes on from off until all are written;
    // an interrupted call is simply retried.
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is built before close, which could overwrite errno.
            auto e = sysError("write", path);
            ::close(fd);
            throw e;
        }
        off += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

std::string GetPath(const std::vector<std::string>& parts) {
    std::string p = std::filesystem::current_path().string();
    for (const auto& part : parts) p += "/" + part;
    return p;
}

std::string GetPath(std::initializer_list<std::string> parts) { return GetPath(std::vector<std::string>(parts)); }

std::vector<char> ReadFile(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The extra round at i == path.size() stores the last part. "a/b" gives "a" and "b"; "/a"
    // gives "" and "a", hence workdir + "//a".
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string full = GetPath(parts);
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw sysError("open", full);
    std::vector<char> out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto e = sysError("read", full);
            ::close(fd);
            throw e;
        }
        // Zero bytes read means end of file; an empty file gives an empty vector.
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

void SaveToFile(const std::string& name, const std::string& bytes) {
    writeFile(GetPath() + "/" + name, O_CREAT | O_TRUNC, bytes, "open");
}

void AppendToFile(const std::string& name, const std::string& bytes) {
    writeFile(GetPath() + "/" + name, O_APPEND, bytes, "open");
}

}  // namespace tq::util
