/*
 * Turns a caught exception into text for one error line, and supplies a caller's name and a thread
 * number for diagnostics.
 */
#include "util/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "util/log.h"

namespace tq::util {

std::string FailureText(std::exception_ptr failure) {
    if (!failure) return "unknown error";
    try {
        // Rethrowing is the way to reach the object behind an exception_ptr; the handlers then
        // pick the text by its type.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "unknown error";
    } catch (...) {
        return "unknown error";
    }
}

void PanicRecovery(std::exception_ptr failure, const std::string& caller) noexcept {
    try {
        ErrLog(caller.empty() ? std::string("n/a") : caller, FailureText(failure));
    } catch (...) {
    }
}

std::string TheCaller() {
    void* frames[4];
    int n = backtrace(frames, 4);
    if (n < 3) return "n/a";
    Dl_info info{};
    // Frame 0 is this function, 1 its caller and 2 the caller's caller; dladdr names it only if
    // its symbol is exported dynamically.
    if (!dladdr(frames[2], &info) || !info.dli_sname) return "n/a";
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // A name that does not demangle, such as a C function's, is kept raw.
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
}

long GetGRId() {
    // Asked on every tunnel's start for debug lines that are mostly not
    // written: one system call per thread, not per question.
    thread_local const long id = static_cast<long>(::syscall(SYS_gettid));
    return id;
}

}  // namespace tq::util
