// The flag table: every setting's flag name, settings key, default and help
// text. Read-only; any thread.
#pragma once

#include <map>
#include <string>

#include "conf/settings_map.h"
#include "main/flag_parser.h"

namespace tq::main {

struct FlagEntry {
    std::string key;           // settings key, e.g. "_md"
    conf::SettingValue def;    // default; its type is the setting's type
    std::string help;
};

// Flag name (without the dash) -> entry, for all 55 settings.
const std::map<std::string, FlagEntry>& CLI_FLAGS();

// Declares every flag of the table on the parser and returns the settings
// map CFM whose references the parser writes through.
conf::SettingsMap RegisterFlags(FlagSet& flags);

// Throws "incompatible flag (<flag>) type. want string." (integer., bool.)
// for the first setting whose value is not of its flag's type, so that a
// mistyped setting ends the start even when the role never reads it. The
// compression level and the refresh period are left to their own readers,
// which report them with their own messages.
void CheckSettingTypes(const conf::SettingsMap& m);

}  // namespace tq::main
