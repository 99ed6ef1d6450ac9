// A test PKI made by scripts/testpki.sh once per user and script version and
// shared by every test process (key generation costs seconds); each process
// gets its own copy and HOME, pointed at before any certificate code runs.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/cert.h"
#include "util/passphrase.h"

namespace tq::test {

struct Pki {
    std::string dir;
    std::string passphrase;

    std::string file(const std::string& name) const {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string b64(const std::string& name) const { return file(name + ".b64"); }
};

namespace pki_detail {

namespace fs = std::filesystem;

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ${TMPDIR:-/tmp}/tq-test-pki-<uid>, refused unless it is our own real folder
// (the parent is shared with other users).
inline std::string cacheRoot() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string root =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tq-test-pki-" + std::to_string(::getuid());
    ::mkdir(root.c_str(), 0700);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw std::runtime_error("test PKI cache is not our own folder: " + root);
    return root;
}

// Holds an exclusive flock for its lifetime, so that parallel test processes
// wait for the first one to finish the PKI.
class FileLock {
public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Certificates made by the script live a year; a month-old cache is remade.
inline bool fresh(const fs::path& marker) {
    std::error_code ec;
    const auto made = fs::last_write_time(marker, ec);
    return !ec && fs::file_time_type::clock::now() - made < std::chrono::hours(24 * 30);
}

// Copies the shared PKI for `passphrase` into `out`, making it first when no
// fresh one exists. A PKI is keyed by the script's text, so editing the
// script makes a new one.
inline void copySharedPki(const std::string& passphrase, const std::string& out) {
    const std::string script = std::string(TQ_SOURCE_DIR) + "/scripts/testpki.sh";
    const size_t key = std::hash<std::string>{}(readAll(script) + '\0' + passphrase);
    const fs::path shared = fs::path(cacheRoot()) / std::to_string(key);
    FileLock lock(shared.string() + ".lock");
    if (!fresh(shared / ".done")) {
        const fs::path making = shared.string() + ".making";
        fs::remove_all(shared);
        fs::remove_all(making);
        const std::string cmd = script + " " + making.string() + " " + passphrase + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("testpki.sh failed");
        std::ofstream(making / ".done") << "made\n";
        fs::rename(making, shared);
    }
    fs::copy(shared, out, fs::copy_options::recursive);
}

}  // namespace pki_detail

inline const Pki& TestPki() {
    static const Pki pki = [] {
        char tmpl[] = "/tmp/tq-pki-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        Pki p{tmpl, "unit-pass"};
        static std::string made = tmpl;
        std::atexit([] { std::filesystem::remove_all(made); });
        pki_detail::copySharedPki(p.passphrase, p.dir + "/pki");
        std::filesystem::create_directories(p.dir + "/home");
        setenv("HOME", (p.dir + "/home").c_str(), 1);
        setenv("TQ_ROOT_CERT_FILE", (p.dir + "/pki/root.crt").c_str(), 1);
        p.dir += "/pki";
        return p;
    }();
    return pki;
}

// The test PKI's agent certificate in the form -pbk takes; the agent roles
// verify it against the trusted root at start.
inline std::string AgentCertFlag() { return TestPki().b64("agent.crt"); }

// Replaces the cached passphrase (or removes the cache with nullptr).
inline void SetCache(const char* passphrase) {
    TestPki();
    std::filesystem::remove(util::ClientSecretPath());
    if (passphrase) util::CachePassphrase(passphrase);
}

}  // namespace tq::test
