// The admin page's files (page, script, style, the vendored chart library
// and its licence), built into the program from src/service/admin-assets.
// Read-only data; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace tq::service {

struct AdminAsset {
    std::string_view name;  // relative to admin-assets, e.g. "vendor/uplot/uPlot.iife.min.js"
    std::string_view body;
};

const std::vector<AdminAsset>& AdminAssets();

}  // namespace tq::service
