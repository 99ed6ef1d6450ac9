/*
 * Finds the folder that holds a named set of assets by looking for a marker file in up to three
 * places, and throws with the list of places tried when none has it.
 */
#include "api/asset_folder.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/build_settings.h"
#include "util/log.h"

namespace tq::api {

namespace {

namespace fs = std::filesystem;

// <exe>/../share/tq-agent: the installed program's data folder, and the
// build tree's (it lays the assets out the same way beside bin/).
std::string dataFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "";
    // Two parents up from the executable: /opt/x/bin/agent gives /opt/x/share/tq-agent.
    return (exe.parent_path().parent_path() / "share" / "tq-agent").string();
}

}  // namespace

std::string FindAssetFolder(const std::string& name, const std::string& marker) {
    // Order is precedence: the working directory, then the configured folder, then the program's
    // data folder.
    std::vector<std::string> places{"./" + name};
    if (const std::string dir = util::AssetsDir(); !dir.empty()) places.push_back((fs::path(dir) / name).string());
    if (const std::string data = dataFolder(); !data.empty()) places.push_back((fs::path(data) / name).string());
    std::string looked;
    for (const auto& place : places) {
        std::error_code ec;
        // With an error code, a place that cannot be examined counts as a miss instead of
        // throwing, and the search goes on.
        if (fs::is_regular_file(fs::path(place) / marker, ec)) {
            util::InfoLog("the " + name + " are served from", place);
            return place;
        }
        looked += (looked.empty() ? "" : ", ") + place;
    }
    throw std::runtime_error("no folder holds the " + name + " (looked in " + looked +
                             "); set TQ_ASSETS_DIR to the folder that holds " + name + "/");
}

}  // namespace tq::api
