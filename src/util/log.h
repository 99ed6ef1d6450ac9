// Process-wide logging: console lines with role prefix and local time, and in
// debug mode an appended line in the per-user log file. Error lines go to
// standard error as well. Every function may be
// called from any thread and never throws.
#pragma once

#include <string>

#include "util/gofmt.h"

namespace tq::util {

// Brand settings; replaced once by the driver before Init (see SetBrand).
struct Brand {
    std::string CONFIG_MAIN = "/.ko";
    std::string BRAND_CONFIG = "kolib";
    std::string HEADER_INST = "X-KOLIB-INST";
    std::string HEADER_CONFIG = "ko-config";
    std::string HEADER_PLUGIN = "ko-plugin";
    std::string LOGO;
    std::string ISSUE_TRACKER;
    std::string CA_URL;
};
const Brand& brand();
void SetBrand(Brand b);      // before any other task starts
Brand ProductBrand();        // the values the product puts in force

const std::string& USER_MAIN();  // the user's home folder

enum class LogKind { Info, Err, Agt, Dbg };

void Init(const std::string& mode, const std::string& instance, bool debug);
bool DebugOn();

// Writes a finished message (already bracketed) through one logger.
void LogLine(LogKind kind, const std::string& bracketed, const std::string& fileText);
void TQLogText(const std::string& text);

// Failures are told on standard error as well: a line already written to
// standard output goes there too, unless both are the same file.
void EchoToStderr(const std::string& line) noexcept;
// A line for standard error only (ends with its own line feed).
void StderrLine(const std::string& line) noexcept;
std::string LoggerPrefix(LogKind kind);

template <typename... A>
void InfoLog(const A&... args) noexcept {
    try {
        auto m = JoinValues(args...);
        LogLine(LogKind::Info, "[" + m + "]", m);
    } catch (...) {
    }
}
template <typename... A>
void ErrLog(const A&... args) noexcept {
    try {
        auto m = JoinValues(args...);
        LogLine(LogKind::Err, "[" + m + "]", m);
    } catch (...) {
    }
}
template <typename... A>
void AgtLog(const A&... args) noexcept {
    try {
        auto m = JoinValues(args...);
        LogLine(LogKind::Agt, "[" + m + "]", m);
    } catch (...) {
    }
}
extern const char* const DEBUG_TYPE_TAG;
template <typename... A>
void DbgLog(const A&... args) noexcept {
    try {
        if (!DebugOn()) return;
        auto m = JoinValues(args...);
        LogLine(LogKind::Dbg, std::string(DEBUG_TYPE_TAG) + "=>[" + m + "]", m);
    } catch (...) {
    }
}
template <typename... A>
void TQLog(const A&... args) noexcept {
    try {
        TQLogText("[" + JoinValues(args...) + "]");
    } catch (...) {
    }
}

// Appends one file line for the logger, whatever the debug mode.
void FILLog(LogKind kind, const std::string& joinedArgs) noexcept;

void LGPrint();
[[noreturn]] void ProductInfo();  // -inf: prints and exits 0

// Flushes standard output and ends the process without running static
// destructors (detached tasks may still be running).
[[noreturn]] void Exit(int status);

}  // namespace tq::util
