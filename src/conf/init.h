// Builds the settings record shared by every role from a settings map,
// after giving the one-shot commands their turn. Starting thread only.
#pragma once

#include <memory>

#include "conf/config.h"
#include "conf/settings_map.h"

namespace tq::conf {

// Ends the process itself for a one-shot command; throws std::runtime_error
// with the failure text when a setting is wrong.
std::shared_ptr<Config> Init(const SettingsMap& m);

// The comma-separated list as given: pieces unchanged, empty ones kept.
std::vector<std::string> SplitList(const std::string& s);

}  // namespace tq::conf
