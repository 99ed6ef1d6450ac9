// Where a browser goes: node's WHATWG URL class resolves each address
// against the page it was given on, as browsers do.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/curl.h"
#include "support/shell.h"

namespace tq::test {

// The host name each of `addresses` reaches from the page `base`, in their
// order; empty when node could not be run.
inline std::vector<std::string> BrowserHostnames(const std::string& base, const std::vector<std::string>& addresses) {
    const std::string script =
        "const [base, all] = process.argv.slice(1);"
        "console.log(JSON.stringify(JSON.parse(all).map(a => new URL(a, base).hostname)));";
    auto r = Shell("node -e " + shellQuoted(script) + " " + shellQuoted(base) + " " +
                   shellQuoted(nlohmann::json(addresses).dump()));
    if (r.status != 0) return {};
    return nlohmann::json::parse(r.out).get<std::vector<std::string>>();
}

}  // namespace tq::test
