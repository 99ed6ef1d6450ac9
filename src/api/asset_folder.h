// Where the front ends find their pages and assets, wherever the program is
// started from. Called on the starting thread.
#pragma once

#include <string>

namespace tq::api {

// The folder `name` ("webui-assets", "oa2-assets") that holds `marker`,
// looked up in this order: below the working directory, below
// $TQ_ASSETS_DIR, and below the installed data folder found from the
// program's own location (<exe>/../share/tq-agent). Logs which one serves;
// throws a failure naming every place looked at when none holds it.
std::string FindAssetFolder(const std::string& name, const std::string& marker);

}  // namespace tq::api
