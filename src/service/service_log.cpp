/*
 * Writes each message to standard output as one line with the local time. Failures are swallowed,
 * so logging is usable in error paths without raising a second error.
 */
#include "service_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace tq::service {

void LogText(const std::string& message) noexcept {
    try {
        static std::mutex mu;
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
        const std::string line = std::string("tq-service ") + stamp + " [" + message + "]\n";
        // The lock covers the whole loop because write may take only part of a line; without it
        // another thread's text could land in between.
        std::lock_guard lk(mu);
        for (size_t done = 0; done < line.size();) {
            ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    } catch (...) {
    }
}

}  // namespace tq::service
