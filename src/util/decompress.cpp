/*
 * Unpacks a gzip-compressed tar archive into the folder the archive lies in, and returns the path
 * of the file it wrote. Decompress opens the archive and checks its compression, then extract
 * walks the entries in order and copyData writes the contents. Regular files are all written to
 * the one name the caller chose, so a later one replaces an earlier one, and the returned path is
 * empty if there was none. One Budget counts bytes across the whole run, and Made records what was
 * created so that Decompress can remove it before passing a failure on.
 */
#include "util/decompress.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tq::util {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Reads errno, so it has to be called directly after the call that failed.
std::runtime_error sysError(const std::string& op, const std::string& path) {
    return std::runtime_error(op + " " + path + ": " + std::strerror(errno));
}

// Compares whole path parts: "a/../b" is refused, while "a..b" is an ordinary name. Empty and
// absolute names are refused too.
bool escapes(const std::string& name) {
    if (name.empty() || name[0] == '/') return true;
    for (const auto& part : std::filesystem::path(name))
        if (part == "..") return true;
    return false;
}

// The tar type flag of an entry libarchive has decoded.
char typeFlag(archive_entry* e) {
    // Tested first because libarchive reports a hard link separately from the file type.
    if (archive_entry_hardlink(e)) return '1';
    switch (archive_entry_filetype(e)) {
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFIFO: return '6';
    case AE_IFSOCK: return 's';
    default: return '?';
    }
}

// Bytes written by one extraction, refused past `most`.
class Budget {
public:
    explicit Budget(uint64_t most) : most_(most) {}
    // Fails when n more bytes would pass the limit.
    void Check(uint64_t n, const std::string& name) const {
        // Take checks before it adds, so used_ never exceeds most_ and the subtraction cannot
        // wrap, as used_ + n could. With a limit of 100 and 70 used, 30 more bytes pass and 31
        // throw.
        if (n > most_ - used_)
            throw std::runtime_error("ExtractTarGz: " + name + " would pass the limit of " + std::to_string(most_) +
                                     " unpacked bytes (TQ_MAX_UNPACKED_BYTES)");
    }
    void Take(uint64_t n, const std::string& name) {
        Check(n, name);
        used_ += n;
    }

private:
    uint64_t most_;
    uint64_t used_ = 0;
};

void copyData(archive* a, const std::string& path, const std::string& name, Budget& budget) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) throw sysError("open", path);
    // Closes the descriptor on every way out, including the exceptions below.
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* p) { ::close(*p); });
    char buf[65536];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "read error");
        if (n == 0) return;
        // Counts the bytes actually unpacked, before they are written, so the limit also holds for
        // an entry whose declared size is missing or too small.
        budget.Take(static_cast<uint64_t>(n), name);
        // write may take only part of the buffer, so the loop goes on from where it stopped and
        // retries after an interrupting signal.
        for (la_ssize_t off = 0; off < n;) {
            ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw sysError("write", path);
            off += w;
        }
    }
}

// What an extraction made, removed again when it fails.
class Made {
public:
    // One path is enough, since extract gives every regular file the same one.
    void File(const std::string& path) { file_ = path; }
    void Folder(const std::string& path) { folders_.push_back(path); }
    void Undo() noexcept {
        std::error_code ec;
        if (!file_.empty()) std::filesystem::remove(file_, ec);
        // Goes backwards so that inner folders go before outer ones: "a/b" before "a". remove
        // deletes a folder only when it is empty, and the error code keeps a failure from throwing
        // out of this noexcept method.
        for (auto f = folders_.rbegin(); f != folders_.rend(); ++f) std::filesystem::remove(*f, ec);
    }

private:
    std::string file_;
    std::vector<std::string> folders_;
};

void extract(archive* a, const std::string& folder, const std::string& fileName, uint64_t maxBytes, Made& made,
             std::string& result) {
    Budget budget(maxBytes);
    archive_entry* e = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) return;
        // Codes below ARCHIVE_WARN mean the entry could not be read; an entry that came with a
        // mere warning is still used.
        if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
        const char* raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        if (!archive_entry_hardlink(e) && archive_entry_filetype(e) == AE_IFREG) {
            // A declared size past the limit is refused before anything is written.
            if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
                budget.Check(static_cast<uint64_t>(archive_entry_size(e)), name);
            // The name in the archive serves only for messages here, so it needs no escapes test.
            result = folder + "/" + fileName;
            // Recorded before the copy starts, so that a half-written file is removed as well.
            made.File(result);
            copyData(a, result, name, budget);
        } else if (!archive_entry_hardlink(e) && archive_entry_filetype(e) == AE_IFDIR) {
            // Such a folder is skipped without an error, and the walk goes on with the next entry.
            if (escapes(name)) continue;
            std::string dir = folder + "/" + name;
            // mkdir makes a single level, so a parent must come earlier in the archive or exist
            // already. It fails on an existing folder, which means Made lists only folders created
            // in this run and Undo leaves older ones alone.
            if (::mkdir(dir.c_str(), 0700) != 0) throw sysError("mkdir", dir);
            made.Folder(dir);
        } else {
            throw std::runtime_error(std::string("ExtractTarGz: uknown type: ") + typeFlag(e) + " in " + name);
        }
    }
}

}  // namespace

std::string Decompress(const std::string& archivePath, const std::string& fileName, uint64_t maxBytes) {
    if (::access(archivePath.c_str(), R_OK) != 0) throw sysError("open", archivePath);
    auto parent = std::filesystem::path(archivePath).parent_path();
    // A bare name such as "pkg.tgz" has no parent path, so the current folder is used.
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archivePath.c_str(), 65536) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    // The filter is known only once the archive is open. libarchive also accepts a tar that is not
    // compressed, and this test turns it away.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) throw std::runtime_error("gzip: invalid header");
    std::string result;
    // Declared outside the try block so that the handler can still reach it.
    Made made;
    try {
        extract(a.get(), folder, fileName, maxBytes, made, result);
    } catch (...) {
        made.Undo();
        throw;
    }
    return result;
}

}  // namespace tq::util
