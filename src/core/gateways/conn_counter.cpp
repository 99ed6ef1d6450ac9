/*
 * Keeps a single atomic total that starts at zero and only grows.
 */
#include "core/gateways/conn_counter.h"

#include <atomic>

namespace tq::core {

namespace {
std::atomic<int64_t> connections{0};
}

void CountConnection() { connections.fetch_add(1); }
int64_t ConnectionsSinceLaunch() { return connections.load(); }

}  // namespace tq::core
