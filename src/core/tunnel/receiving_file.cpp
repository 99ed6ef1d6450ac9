/*
 * Chooses the file a transfer writes into, and deletes it again when the transfer fails.
 * OpenReceiving opens through the caller's function, trying the asked name first and then stamped
 * names, and records whether it made the file. RemoveMade depends on that record and on the
 * descriptor still being open.
 */
#include "core/tunnel/receiving_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <mutex>

namespace tq::core {

std::string TimestampName(const std::string& name, int64_t unixSeconds) { return name + "_" + std::to_string(unixSeconds); }

ReceivingFile OpenReceiving(const std::string& name, int64_t unixSeconds, const OpenName& open) {
    // A file-size limit (RLIMIT_FSIZE) fails the write that passes it, as a
    // full disk does, instead of ending the process.
    static std::once_flag noSizeSignal;
    std::call_once(noSizeSignal, [] { std::signal(SIGXFSZ, SIG_IGN); });
    bool created = true;
    // Creating exclusively first tells a new file from an existing one. Only EEXIST leads to the
    // second open, which creates nothing, so `created` is true only for a file made here.
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(name, O_RDWR);
    }
    if (fd < 0) throw OpenFailure(name, errno);
    auto file = FileStream::Adopt(fd, name);
    // An empty file that no other transfer holds receives the data itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && file->Size() == 0) return {file, std::nullopt, created};
    file->Close();
    const std::string stamped = TimestampName(name, unixSeconds);
    for (int n = 0;; ++n) {
        // For the name "a" and second 100 the candidates are a_100, a_100_1, a_100_2 and so on.
        const std::string candidate = n == 0 ? stamped : stamped + "_" + std::to_string(n);
        const int cfd = open(candidate, O_RDWR | O_CREAT | O_EXCL);
        if (cfd < 0) {
            if (errno == EEXIST) continue;
            throw OpenFailure(candidate, errno);
        }
        ::flock(cfd, LOCK_EX | LOCK_NB);
        return {FileStream::Adopt(cfd, candidate), candidate, true};
    }
}

void RemoveMade(int dir, const std::string& name, const ReceivingFile& f) {
    // Device and inode are compared because another file may have taken the name since. A symbolic
    // link there is looked at itself, not its target.
    struct stat held {}, named {};
    if (!f.created || !f.file || ::fstat(f.file->Fd(), &held) != 0) return;
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace tq::core
