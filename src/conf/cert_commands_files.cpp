/*
 * Turns a path typed at a prompt into a file's contents. ReadText resolves the answer with
 * PromptPath, then reads through a descriptor that Fd closes, whether it returns or throws.
 */
#include "conf/cert_commands_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/files.h"
#include "util/log.h"

namespace tq::conf {
namespace {

// Takes the reason from errno, so call it directly after the failed system call.
std::runtime_error sysError(const char* op, const std::string& path) {
    return std::runtime_error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

// Closes the descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string PromptPath(const std::string& answer) {
    if (answer.starts_with("/")) return answer;
    if (answer == "~") return util::USER_MAIN();
    // Dropping only the tilde keeps the slash: "~/a.pem" becomes the home folder plus "/a.pem". A
    // form like "~name/a.pem" falls through to GetPath.
    if (answer.starts_with("~/")) return util::USER_MAIN() + answer.substr(1);
    return util::GetPath({answer});
}

std::string ReadText(const std::string& answer) {
    const std::string path = PromptPath(answer);
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw sysError("open", path);
    struct stat st {};
    // Opening a directory read-only succeeds, so it has to be caught here to get a clear message.
    if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw std::runtime_error("\"" + path + "\" is a directory, not a file.");
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        // A signal interrupted the read before any data arrived; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw sysError("read", path);
        if (n == 0) return out;
        out.append(buf, size_t(n));
        // Exactly 1048576 bytes still passes; one more throws.
        if (out.size() > kMaxPromptFile)
            throw std::runtime_error("\"" + path + "\" is larger than " + std::to_string(kMaxPromptFile) +
                                     " bytes, more than any certificate, key or request file.");
    }
}

}  // namespace tq::conf
