#include "core/client_agent/client_agent_tunnel.h"

#include "util/log.h"

namespace tq::core {

bool TunnelEnds::Attach(const WSocketPtr& conn) {
    if (end_.UnlessTaken([&] { conn_ = conn; })) return true;
    conn->Close();
    return false;
}

bool TunnelEnds::End(bool normal) {
    WSocketPtr conn;
    if (!end_.Take([&] { conn = std::move(conn_); })) return false;
    // The application first: a close frame may take up to a second to leave.
    try {
        if (normal) local_->Close();
        else local_->Reset();
    } catch (const std::exception& e) {
        util::DbgLog(e);
    }
    if (conn) {
        if (normal) conn->EndNormally();
        else conn->Close();
    }
    return true;
}

}  // namespace tq::core
