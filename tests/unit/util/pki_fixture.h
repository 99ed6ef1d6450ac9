// A test PKI made once per test process by scripts/testpki.sh, with HOME and
// the trusted root pointed at it before any certificate code runs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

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

inline const Pki& TestPki() {
    static const Pki pki = [] {
        char tmpl[] = "/tmp/tq-pki-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        Pki p{tmpl, "unit-pass"};
        static std::string made = tmpl;
        std::atexit([] { std::filesystem::remove_all(made); });
        std::string cmd = std::string(TQ_SOURCE_DIR) + "/scripts/testpki.sh " + p.dir + "/pki " + p.passphrase +
                          " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("testpki.sh failed");
        std::filesystem::create_directories(p.dir + "/home");
        setenv("HOME", (p.dir + "/home").c_str(), 1);
        setenv("TQ_ROOT_CERT_FILE", (p.dir + "/pki/root.crt").c_str(), 1);
        p.dir += "/pki";
        return p;
    }();
    return pki;
}

// Replaces the cached passphrase (or removes the cache with nullptr).
inline void SetCache(const char* passphrase) {
    TestPki();
    std::filesystem::remove(util::ClientSecretPath());
    if (passphrase) util::CachePassphrase(passphrase);
}

}  // namespace tq::test
