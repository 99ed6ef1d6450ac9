/*
 * Answers each setting from the environment when it is called and otherwise from a default or a
 * build value; nothing is cached, so a getter reads its variable anew each time. The helpers env,
 * positive, yes and commaList give the variables a common reading, in which unset and empty are
 * the same and an unusable number falls back to the default. BuildOS and BuildArch are fixed by
 * the preprocessor instead.
 */
#include "util/build_settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/hex.h"
#include "util/trim.h"

// Build values arrive hex-encoded so that any bytes survive the compiler's
// command line (see src/util/CMakeLists.txt).
#ifndef TQ_CELL_KEY_HEX
#define TQ_CELL_KEY_HEX ""
#endif
#ifndef TQ_ROOT_CERT_PEM_HEX
#define TQ_ROOT_CERT_PEM_HEX ""
#endif
#ifndef TQ_WATCHER_URL_DEFAULT
#define TQ_WATCHER_URL_DEFAULT ""
#endif
#ifndef TQ_ENVIRONMENTS_HEX
#define TQ_ENVIRONMENTS_HEX ""
#endif
#ifndef TQ_INTEGRATION_SERVICE_HEX
#define TQ_INTEGRATION_SERVICE_HEX ""
#endif

namespace tq::util {

std::string CellKey() {
    // The variable's bytes are used as they stand; only the build value is hex.
    if (const char* env = std::getenv("TQ_CELL_KEY"); env && *env) return env;
    return HexDecode(TQ_CELL_KEY_HEX);
}

std::string TrustedRootPem() {
    // Once a path is set the build's certificate is out of play: a file that cannot be read gives
    // empty text.
    if (const char* path = std::getenv("TQ_ROOT_CERT_FILE"); path && *path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return HexDecode(TQ_ROOT_CERT_PEM_HEX);
}

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A positive decimal from the environment, else the default.
double positive(const char* name, double fallback) {
    const std::string v = env(name);
    if (v.empty()) return fallback;
    try {
        size_t used = 0;
        const double d = std::stod(v, &used);
        // stod stops at the first character it cannot use, so comparing the length refuses "10s".
        // Zero and negative numbers also end in the default, as does text that makes stod throw.
        if (used == v.size() && d > 0) return d;
    } catch (const std::exception&) {
    }
    return fallback;
}

// A switch from the environment: "1" or true in any of Go's spellings.
bool yes(const char* name) {
    const std::string v = env(name);
    return v == "1" || v == "true" || v == "TRUE" || v == "True";
}

// Items of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> commaList(const std::string& v) {
    std::vector<std::string> out;
    size_t from = 0;
    // The end of the text closes the last item, and at + 1 then passes v.size() and ends the loop.
    // "a, ,b" gives "a" and "b".
    while (from <= v.size()) {
        size_t at = v.find(',', from);
        if (at == std::string::npos) at = v.size();
        std::string item = TrimSpace(v.substr(from, at - from));
        if (!item.empty()) out.push_back(std::move(item));
        from = at + 1;
    }
    return out;
}

}  // namespace

std::string BindAddress() { return env("TQ_BIND_ADDRESS"); }

std::chrono::milliseconds HeaderTimeout() {
    // Multiplied before the cast so that fractions survive: "0.5" gives 500 ms, not 0.
    return std::chrono::milliseconds(static_cast<int64_t>(positive("TQ_HEADER_TIMEOUT", 10) * 1000));
}

std::chrono::milliseconds ResourceDialTimeout() {
    return std::chrono::milliseconds(static_cast<int64_t>(positive("TQ_RESOURCE_DIAL_TIMEOUT", 30) * 1000));
}

size_t MaxPendingConns() { return static_cast<size_t>(positive("TQ_MAX_PENDING_CONNS", 1024)); }
size_t MaxPendingPerSource() { return static_cast<size_t>(positive("TQ_MAX_PENDING_PER_SOURCE", 64)); }

int64_t UsageReportSeconds() {
    // A value such as "0.5" is positive but is cut to 0 by the cast; the lower bound turns it into
    // 1.
    return std::max<int64_t>(1, static_cast<int64_t>(positive("TQ_USAGE_REPORT_SECONDS", 60)));
}

std::vector<std::string> TrustedProxies() { return commaList(env("TQ_TRUSTED_PROXIES")); }

std::vector<std::string> EnvironmentNames() {
    auto names = commaList(env("TQ_ENVIRONMENTS"));
    // A list with no names in it, such as " , ", also falls back to the build's.
    return names.empty() ? commaList(HexDecode(TQ_ENVIRONMENTS_HEX)) : names;
}

std::string IntegrationServiceName() {
    std::string name = env("TQ_INTEGRATION_SERVICE");
    return name.empty() ? HexDecode(TQ_INTEGRATION_SERVICE_HEX) : name;
}

bool PendingTimerUnpairedOnly() { return yes("TQ_PENDING_UNPAIRED_ONLY"); }

bool RelayCpuAffinity() { return yes("TQ_RELAY_CPU_AFFINITY"); }

bool WatcherAllowsPlainHttp() { return yes("TQ_WATCHER_ALLOW_HTTP"); }

uint64_t MaxUnpackedBytes() {
    constexpr uint64_t kDefault = uint64_t{256} << 20;
    const std::string v = env("TQ_MAX_UNPACKED_BYTES");
    // Digits only, so signs, blanks and "1e6" give the default. Nineteen digits always fit in 64
    // bits, so stoull cannot overflow; a twentieth might.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 19) return kDefault;
    const uint64_t n = std::stoull(v);
    return n > 0 ? n : kDefault;
}

size_t TunnelReadSize(size_t standard) {
    const double v = positive("TQ_TUNNEL_READ_SIZE", 0);
    // With standard 128, "100" and "512.5" both give 128, since the size must be larger and whole.
    // "4096" is taken as it is and "2000000" is cut to 1048576.
    if (v <= static_cast<double>(standard) || v != static_cast<double>(static_cast<size_t>(v))) return standard;
    return static_cast<size_t>(std::min(v, static_cast<double>(MAX_TUNNEL_READ_SIZE)));
}

std::chrono::milliseconds ServiceAnswerCache() {
    // A setting of "0" is not positive, but the default it falls back to is 0 as well.
    return std::chrono::milliseconds(static_cast<int64_t>(positive("TQ_SERVICE_ANSWER_CACHE", 0) * 1000));
}

std::string TokenFromEnvironment() {
    // The variable wins over the file and is not trimmed. The file's text is, so that a final line
    // feed does not become part of the token.
    if (std::string t = env("TQ_TOKEN"); !t.empty()) return t;
    const std::string path = env("TQ_TOKEN_FILE");
    if (path.empty()) return "";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return TrimSpace(text.str());
}

std::string TransferDir() { return env("TQ_TRANSFER_DIR"); }

std::string AssetsDir() { return env("TQ_ASSETS_DIR"); }

std::string WatcherURL() {
    // An empty variable does not clear the address; the build value is used then.
    if (std::string v = env("TQ_WATCHER_URL"); !v.empty()) return v;
    return TQ_WATCHER_URL_DEFAULT;
}

const char* BuildOS() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "windows";
#elif defined(__FreeBSD__)
    return "freebsd";
#elif defined(__OpenBSD__)
    return "openbsd";
#elif defined(__NetBSD__)
    return "netbsd";
#else
    return "unknown";
#endif
}

// Names the target compiled for, not the processor found at run time: a 32-bit x86 build says
// "386" on a 64-bit machine too.
const char* BuildArch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "ppc64le";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

}  // namespace tq::util
