// The client agent's file transfers (-fup, -fdw): the form of the two
// settings and the handler's reactions to the transfer codes. The transfers
// themselves are Client operations (client_agent_files.cpp). Pure
// functions, any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "conf/config.h"
#include "core/client_agent/client_agent_tunnel.h"
#include "core/tunnel/control_message.h"
#include "core/tunnel/wsocket.h"
#include "util/tasks.h"

namespace tq::core {

// The first two colon-separated fields of a transfer setting; further
// fields are ignored. Nullopt when the setting holds no colon.
struct TransferNames {
    std::string first;
    std::string second;
};
std::optional<TransferNames> SplitTransferSetting(const std::string& value);

// True when a d1 can carry `remoteName`: the message is JSON that gives the
// name back, and it fits a control frame with a gateway's bind id.
bool Sendable(const std::string& remoteName);
// The longest remote name, in bytes, that fits.
size_t MaxRemoteName();

// The name that a transfer of `opType` sends in d1: the second field of
// FileToUpload or the first of FileToDownload.
std::string RemoteName(const conf::Config& c, const std::string& opType);

// The handler's reactions to c2, c4, d0, d2, d3, e1 and e2 on the connection
// of one transfer (`opType` OP_UPLOAD or OP_DOWNLOAD) of `remoteName`; its
// replies go out from short tasks of `tasks`.
CodeTable FileTransferCodes(std::weak_ptr<WSocket> conn, const TunnelQueues& queues, const std::string& opType,
                            const std::string& remoteName, const std::shared_ptr<util::TaskGroup>& tasks);

}  // namespace tq::core
