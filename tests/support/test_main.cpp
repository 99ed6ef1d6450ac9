// The main of every test program. Tests start detached tasks (readers,
// keepalives, pipes) that may still run when the last test ends, so the
// program ends the way tq-agent does, without running exit-time teardown
// (static destructors, OpenSSL's clean-up) under them.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // Leak checking normally runs at exit, which is skipped below.
    if (__lsan_do_recoverable_leak_check() != 0 && status == 0) {
        std::fflush(nullptr);
        std::_Exit(1);
    }
#endif
    std::fflush(nullptr);
    std::_Exit(status);
}
