// Files of the certificate commands: plain names of the working directory,
// never overwriting one; and the UUIDs of subject key identifiers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/cert_make.h"
#include "util/files.h"
#include "util/hex.h"

namespace tq::util {
namespace {

// Shared by the early check and the actual creation, so both report a taken name in the same
// words.
std::runtime_error taken(const std::string& name) {
    return std::runtime_error("the file \"" + name + "\" already exists.");
}

// Bytes from 0x80 up do not count as control characters, so a serial in UTF-8 can still name a
// file.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The serial as a log line can show it: control characters as \xNN.
std::string shown(const std::string& serial) {
    std::string out;
    for (unsigned char c : serial) {
        if (isControl(c)) {
            // A line feed in the serial shows as \x0a, which keeps the error message on one line.
            out += "\\x" + HexEncode(std::string_view(reinterpret_cast<const char*>(&c), 1));
        } else {
            out += char(c);
        }
    }
    return out;
}

// Returns null for a usable serial, otherwise the first reason that applies. ".." is refused
// anywhere in the text, so "a..b" fails although it holds no slash.
const char* unfitForAName(const std::string& serial) {
    if (serial.empty()) return "it is empty";
    if (serial.find('/') != std::string::npos) return "it holds \"/\"";
    if (serial.find("..") != std::string::npos) return "it holds \"..\"";
    for (unsigned char c : serial)
        if (isControl(c)) return "it holds a NUL or control character";
    return nullptr;
}

}  // namespace

std::string SerialFileName(const std::string& prefix, const std::string& serial, const std::string& suffix) {
    if (const char* why = unfitForAName(serial))
        throw std::runtime_error("the serial number \"" + shown(serial) +
                                 "\" cannot name a file in the working directory: " + why + ".");
    return prefix + serial + suffix;
}

void EnsureFileIsFree(const std::string& name) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as taken even when its target is
    // missing. This is an early answer before costly work; the creation in WriteNewFile decides.
    if (::lstat(GetPath({name}).c_str(), &st) == 0) throw taken(name);
}

void WriteNewFile(const std::string& name, const std::string& bytes, unsigned mode) {
    const std::string path = GetPath({name});
    // O_EXCL makes the test for an existing name and the creation one step, so a file that
    // appeared after EnsureFileIsFree is still left untouched.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
    if (fd < 0 && errno == EEXIST) throw taken(name);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    // The mode holds whatever the process's umask says.
    bool ok = ::fchmod(fd, mode_t(mode)) == 0;
    for (size_t off = 0; ok && off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // write may take fewer bytes than offered, so the loop goes on from off. A return of zero
        // counts as failure, or the loop might not end.
        ok = n > 0;
        if (ok) off += size_t(n);
    }
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error("write " + path + ": " + std::strerror(err));
}

std::string NewUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become binary
    // 10: 0xab turns into 0x4b, and 0xff into 0xbf. The other 122 bits stay random.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace tq::util
