// The settings map: settings key ("_md", "_gh", ...) -> shared reference to
// one value. Written on the starting thread, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace tq::conf {

using SettingValue = std::variant<std::string, int64_t, bool>;

// One setting: the flag it belongs to (without the dash, for messages) and
// its current value. Command-line values and file values are separate
// objects, so a map made from a file can point at either.
struct Setting {
    std::string flag;
    SettingValue value;
};
using SettingRef = std::shared_ptr<Setting>;
using SettingsMap = std::map<std::string, SettingRef>;

// Typed readers by settings key. An absent key reads as empty text, 0 or
// false; a value of another type throws std::runtime_error naming the flag:
// "incompatible flag (<flag>) type. want string." (integer., bool.).
std::string GetText(const SettingsMap& m, const std::string& key);
int64_t GetInt(const SettingsMap& m, const std::string& key);
bool GetBool(const SettingsMap& m, const std::string& key);
// The value as stored, or nullptr when the key is absent.
const SettingValue* Lookup(const SettingsMap& m, const std::string& key);

}  // namespace tq::conf
