// A shell command line run for a test that checks against an outside tool
// (curl, openssl): its standard output and exit status. Standard error is
// the test's unless the line redirects it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tq::test {

struct ShellResult {
    int status;  // -1 when it could not run or did not exit
    std::string out;
};

inline ShellResult Shell(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = p ? ::pclose(p) : -1;
    return {st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace tq::test
