// A start failure that one setting caused: what() is the failure's own text,
// Setting() names the flag ("-zon") or the environment variable
// ("TQ_ROOT_CERT_FILE") at fault, so the driver can point at it, and
// Detail() what more the user should know of it (may be empty). Any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace tq::conf {

class SettingFailure : public std::runtime_error {
public:
    SettingFailure(const std::string& what, std::string setting, std::string detail = {})
        : std::runtime_error(what), setting_(std::move(setting)), detail_(std::move(detail)) {}
    const std::string& Setting() const { return setting_; }
    const std::string& Detail() const { return detail_; }

private:
    std::string setting_;
    std::string detail_;
};

// The line standard error ends a failed start with.
inline std::string SettingAtFault(const std::string& setting, const std::string& detail = {}) {
    return " [TQ Agent] setting at fault: " + setting + (detail.empty() ? "" : "; " + detail) + "\n";
}

}  // namespace tq::conf
