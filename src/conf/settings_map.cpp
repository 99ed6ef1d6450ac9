/*
 * Reads typed values out of the settings map, all through one template that treats a missing entry
 * as the type's zero value and a mismatched one as an error.
 */
#include "conf/settings_map.h"

#include <stdexcept>

#include "conf/setting_failure.h"

namespace tq::conf {

namespace {
template <typename T>
T read(const SettingsMap& m, const std::string& key, const char* want) {
    auto it = m.find(key);
    if (it == m.end() || !it->second) return T{};
    // No conversion takes place: an integer setting read as text throws, even when it is 0.
    if (auto v = std::get_if<T>(&it->second->value)) return *v;
    throw SettingFailure("incompatible flag (" + it->second->flag + ") type. want " + want + ".", "-" + it->second->flag);
}
}  // namespace

std::string GetText(const SettingsMap& m, const std::string& key) { return read<std::string>(m, key, "string"); }
int64_t GetInt(const SettingsMap& m, const std::string& key) { return read<int64_t>(m, key, "integer"); }
bool GetBool(const SettingsMap& m, const std::string& key) { return read<bool>(m, key, "bool"); }

const SettingValue* Lookup(const SettingsMap& m, const std::string& key) {
    auto it = m.find(key);
    // The pointer leads into the shared Setting, so it is valid only while that object lives.
    return it == m.end() || !it->second ? nullptr : &it->second->value;
}

}  // namespace tq::conf
