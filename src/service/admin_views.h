// What the admin command line and the admin page show of the store: one
// view per listing, as table cells and as JSON, so that both say the same.
// Pure functions over the store's answers; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_output.h"
#include "store.h"

namespace tq::service::admin {

struct View {
    Cells header;
    std::vector<Cells> rows;
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
};

View AgentsView(Store& store);
View TokensView(Store& store);
View ClientsView(Store& store);
// An instance is live when it reported within `expirySeconds`.
View GatewaysView(Store& store, int64_t expirySeconds);
View UsageView(Store& store, const UsageQuery& q);

}  // namespace tq::service::admin
