// The one-shot commands: the first whose flag is set runs and ends the
// process. Main thread only.
#pragma once

#include "conf/settings_map.h"

namespace tq::conf {

// Returns normally when no command flag is set; a command's failure is
// thrown as std::runtime_error with its text.
void RunOneShot(const SettingsMap& m);

// True when a one-shot command flag is set, so that RunOneShot would end
// the process.
bool OneShotRequested(const SettingsMap& m);

}  // namespace tq::conf
