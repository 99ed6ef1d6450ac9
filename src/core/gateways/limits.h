// The bounds that every gateway role keeps. Constants, any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace tq::core {

inline constexpr size_t MAX_SESSIONS = 50;
// An upgraded connection that no pipe will ever read (a refused data
// connection, an unknown kind) is given this long for its peer to read what
// was sent to it, then closed, so it holds no socket or task for ever.
inline constexpr std::chrono::seconds UNUSED_CONN_LINGER{30};

}  // namespace tq::core
