#include "util/log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>
#include <atomic>

#include "util/exit_hooks.h"

namespace tq::util {

namespace {

Brand g_brand;
// Atomic because a test may turn logging on while tasks of its fixture log;
// g_ready is set last, so a logger that sees it sees the prefixes too.
std::atomic<bool> g_debug = false;
std::atomic<bool> g_ready = false;  // loggers exist only after Init
std::string g_prefix;       // info, error and agent loggers
std::string g_dbgPrefix;    // debug logger
std::mutex g_fileMu;        // held from name choice to close of one file line
std::string g_currentLogFile;

constexpr long long kMaxLogSize = 5242880;

std::string homeFolder() {
    // HOME first, as the platform's own lookup does on Unix, so that a
    // service account or a test can point the per-user folder elsewhere.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

// The local time of the current second, formatted once per second and
// thread: a connect writes a dozen lines within the same second.
const std::string& timestamp() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
        text = buf;
        second = now;
    }
    return text;
}

void writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string consoleLine(const std::string& prefix, const std::string& message) {
    const std::string& stamp = timestamp();
    std::string line;
    line.reserve(prefix.size() + stamp.size() + message.size() + 1);
    line.append(prefix).append(stamp).append(message).push_back('\n');
    writeAll(STDOUT_FILENO, line);
    return line;
}

// Standard error is standard output's own file (a terminal, one journal
// stream, 2>&1): a line written to one is already in the other.
bool stderrIsStdout() {
    struct stat out {}, err {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

std::string roleTag(const std::string& mode, bool& withInstance) {
    withInstance = true;
    if (mode == "client") return " Client #";
    if (mode == "server") return " Server #";
    if (mode == "gateway") return " Gateway #";
    if (mode == "gw:client") return " GW:Client #";
    if (mode == "gw:server") return " GW:Server #";
    if (mode == "api") return " API #";
    if (mode == "oauth") return " OAuth #";
    if (mode == "tls" || mode == "proxy") return " TLS #";
    if (mode == "vlan") return " VLAN #";
    if (mode == "kepware") return " Kepware #";
    withInstance = false;
    if (mode == "watcher") return " Watcher] ";
    return " Agent] ";
}

std::string fileNameFor(const std::string& prefix) {
    std::string secs = std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string& b = g_brand.BRAND_CONFIG;
    if (prefix == " [" + b + " TLS] ") return "tls_" + secs + ".plugin.log";
    if (prefix == " [" + b + " VLAN] ") return "vln_" + secs + ".plugin.log";
    if (prefix == " [" + b + " Kepware] ") return "kep_" + secs + ".plugin.log";
    return secs + ".connectivity.log";
}

}  // namespace

const char* const DEBUG_TYPE_TAG = "[]interface {}";

const Brand& brand() { return g_brand; }
void SetBrand(Brand b) { g_brand = std::move(b); }

Brand ProductBrand() {
    Brand b;
    b.CONFIG_MAIN = "/.tq";
    b.BRAND_CONFIG = "TQ";
    b.HEADER_INST = "TQ_HTTP_HEADER";
    b.HEADER_CONFIG = "tq-config";
    b.HEADER_PLUGIN = "tq-plugin";
    b.LOGO =
        "\n"
        "  _____ ___       _                    _\n"
        " |_   _/ _ \\     / \\   __ _  ___ _ __ | |_\n"
        "   | || | | |   / _ \\ / _` |/ _ \\ '_ \\| __|\n"
        "   | || |_| |  / ___ \\ (_| |  __/ | | | |_\n"
        "   |_| \\__\\_\\ /_/   \\_\\__, |\\___|_| |_|\\__|\n"
        "                      |___/\n";
    b.ISSUE_TRACKER = "Issues: see the project's issue tracker";
    const char* ca = std::getenv("TQ_CA_URL");
#ifdef TQ_CA_URL_DEFAULT
    b.CA_URL = ca && *ca ? ca : TQ_CA_URL_DEFAULT;
#else
    b.CA_URL = ca && *ca ? ca : "";
#endif
    return b;
}

const std::string& USER_MAIN() {
    static const std::string home = homeFolder();
    return home;
}

void Init(const std::string& mode, const std::string& instance, bool debug) {
    std::error_code ec;
    std::filesystem::create_directories(USER_MAIN() + g_brand.CONFIG_MAIN, ec);
    g_debug = debug;
    bool withInstance = false;
    std::string tag = roleTag(mode, withInstance);
    g_prefix = " [" + g_brand.BRAND_CONFIG + tag + (withInstance ? instance + "] " : "");
    g_dbgPrefix = " [" + g_brand.BRAND_CONFIG + " Debug #" + instance + "] ";
    g_ready = true;
}

bool DebugOn() { return g_debug; }

std::string LoggerPrefix(LogKind kind) { return kind == LogKind::Dbg ? g_dbgPrefix : g_prefix; }

void LogLine(LogKind kind, const std::string& bracketed, const std::string& fileText) {
    if (!g_ready) return;
    const std::string line = consoleLine(LoggerPrefix(kind), bracketed);
    if (kind == LogKind::Err) EchoToStderr(line);
    if (g_debug) FILLog(kind, fileText);
}

void EchoToStderr(const std::string& line) noexcept {
    if (!stderrIsStdout()) writeAll(STDERR_FILENO, line);
}

void StderrLine(const std::string& line) noexcept { writeAll(STDERR_FILENO, line); }

void TQLogText(const std::string& text) { writeAll(STDOUT_FILENO, text + "\n"); }

void FILLog(LogKind kind, const std::string& joinedArgs) noexcept {
    try {
        if (!g_ready) return;
        const std::string prefix = LoggerPrefix(kind);
        std::lock_guard lk(g_fileMu);
        const std::string folder = USER_MAIN() + g_brand.CONFIG_MAIN + "/";
        std::string full;  // the name just found over the limit
        for (;;) {
            if (g_currentLogFile.empty()) {
                g_currentLogFile = fileNameFor(prefix);
                // Names come from the current second: a file filled within the
                // second it was named waits for the next second's name.
                while (g_currentLogFile == full) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    g_currentLogFile = fileNameFor(prefix);
                }
            }
            struct stat st {};
            if (::stat((folder + g_currentLogFile).c_str(), &st) == 0 && st.st_size > kMaxLogSize) {
                consoleLine(prefix, JoinValues("log", g_currentLogFile, " exceeds the maximum log size", kMaxLogSize));
                full = g_currentLogFile;
                g_currentLogFile.clear();
                continue;
            }
            break;
        }
        // Debug lines carry connection details: the file is the user's alone.
        const int fd = ::open((folder + g_currentLogFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        writeAll(fd, prefix + timestamp() + "[[" + joinedArgs + "]]\n");
        ::close(fd);
    } catch (...) {
    }
}

void LGPrint() {
    TQLog(g_brand.LOGO);
    if (g_debug) {
        std::string base = USER_MAIN() + g_brand.CONFIG_MAIN + "/";
        DbgLog("logging level is set to debug mode; log files will be generated as", base + "connectivity.log",
               base + "plugin.log");
    } else {
        std::error_code ec;
        std::filesystem::remove("connectivity.log", ec);
        std::filesystem::remove("plugin.log", ec);
        InfoLog("cleaned up logging file(s).", "connectivity.log", "plugin.log");
    }
}

void ProductInfo() {
    TQLog(g_brand.LOGO);
    TQLog("\n  Author: the TQ Agent developers\n  Rights: (c) the TQ Agent developers\n  " + g_brand.ISSUE_TRACKER + "\n");
    Exit(0);
}

void Exit(int status) {
    RunExitHooks();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace tq::util
