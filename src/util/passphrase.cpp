/*
 * Stores a passphrase in a per-user file and asks for one on standard input. The cache is read
 * back with blanks trimmed and written with owner-only permissions. Prompted input goes through
 * readLine, with terminal echo switched off for ReadPassphraseLine and the saved settings put back
 * on return or exception.
 */
#include "util/passphrase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "util/cert.h"
#include "util/log.h"
#include "util/trim.h"

namespace tq::util {

std::string ClientSecretPath() { return USER_MAIN() + brand().CONFIG_MAIN + "/" + CLIENT_SECRET_FILE; }

std::optional<std::string> ReadCachedPassphrase() {
    int fd = ::open(ClientSecretPath().c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file gives nullopt, while an empty file gives an empty string, so callers can tell
    // the two apart.
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return TrimBlanks(text);
}

void CachePassphrase(const std::string& passphrase) {
    std::filesystem::path path = ClientSecretPath();
    std::error_code ec;
    // A failure here is left for the open below to report.
    std::filesystem::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
    // An older cache may have been made readable by others.
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, passphrase.data(), passphrase.size()) == ssize_t(passphrase.size());
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error("write " + path.string() + ": " + std::strerror(err));
}

namespace {

// Reads byte by byte so that input meant for later prompts stays unread.
std::string readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::strerror(errno));
        if (n == 0) {
            // Input that ends without a line feed still counts: "abc" and then the end gives
            // "abc"; only an end before the first byte throws.
            if (line.empty()) throw std::runtime_error("EOF");
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string ReadInputLine() { return readLine(STDIN_FILENO); }

std::string ReadPassphraseLine(const std::function<void()>& prompt) {
    termios saved{};
    // Standard input is not a terminal, a pipe for example: there is no echo to switch off, so the
    // line is read plainly.
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
        if (prompt) prompt();
        return readLine(STDIN_FILENO);
    }
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // ICANON keeps line editing and ISIG keeps Ctrl-C working.
    quiet.c_lflag |= ICANON | ISIG;
    // Switched at once, never flushed: a line typed (or pasted) before echo
    // goes off, or meant for a later prompt, must not be thrown away.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    try {
        if (prompt) prompt();
        std::string line = readLine(STDIN_FILENO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        ::write(STDOUT_FILENO, "\n", 1);
        return line;
    } catch (...) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        throw;
    }
}

}  // namespace tq::util
