/*
 * Chooses the file an incoming transfer writes to, never one that holds data or that another
 * transfer has locked. The second part of the result is empty when the requested name was used,
 * else it is the substitute name.
 */
#include "core/receiving_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tq::core {

std::string TimestampName(const std::string& name, int64_t unixSeconds) { return name + "_" + std::to_string(unixSeconds); }

ReceivingFile OpenReceiving(const std::string& name, int64_t unixSeconds, const OpenName& open) {
    const int fd = open(name, O_RDWR | O_CREAT);
    if (fd < 0) throw OpenFailure(name, errno);
    // The lock comes before the size check; the other way round, another transfer could start
    // writing in between.
    auto file = FileStream::Adopt(fd, name);
    // An empty file that no other transfer holds receives the data itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && file->Size() == 0) return {file, std::nullopt};
    file->Close();
    const std::string stamped = TimestampName(name, unixSeconds);
    // With name "a" and time 100 the tries are "a_100", "a_100_1", "a_100_2"; O_EXCL makes each
    // creation atomic, so an existing file is never reused.
    for (int n = 0;; ++n) {
        const std::string candidate = n == 0 ? stamped : stamped + "_" + std::to_string(n);
        const int cfd = open(candidate, O_RDWR | O_CREAT | O_EXCL);
        if (cfd < 0) {
            if (errno == EEXIST) continue;
            throw OpenFailure(candidate, errno);
        }
        ::flock(cfd, LOCK_EX | LOCK_NB);
        return {FileStream::Adopt(cfd, candidate), candidate};
    }
}

}  // namespace tq::core
