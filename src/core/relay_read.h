// Reading a tunnel's data messages into one buffer that each relay direction
// keeps and reuses. Used by the one task that reads the connection.
#pragma once

#include <algorithm>
#include <string>

#include "core/wsocket.h"

namespace tq::core {

// Reads the next data message into `buf`, which grows to the largest message
// seen and is reused for the next; returns the message's length. Failures of
// the read are thrown as ReadMessage throws them.
inline size_t ReadMessageInto(WSocket& conn, std::string& buf) {
    constexpr size_t kMinRelayBuffer = 4096;
    auto [type, reader] = conn.NextReader();
    size_t n = 0;
    for (;;) {
        if (n == buf.size()) buf.resize(std::max(kMinRelayBuffer, buf.size() * 2));
        const size_t got = reader.Read(buf.data() + n, buf.size() - n);
        if (got == 0) return n;
        n += got;
    }
}

}  // namespace tq::core
