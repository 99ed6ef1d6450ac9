// FuseAgent: a local byte stream inside a fused gateway role (an accepted
// application connection, or the resource stream). Shared like Agent: the
// ids are guarded, the other fields are set at creation.
#pragma once

#include <memory>
#include <string>

#include "conf/config.h"
#include "core/tunnel/stream_intr.h"
#include "util/timefmt.h"

namespace tq::core {

struct FuseAgent {
    std::string Id;
    conf::GuardedText SessionId;
    conf::GuardedText BindId;
    std::shared_ptr<conf::Config> Options;
    StreamPtr Conn;
    util::TimePoint TimeCreated;

    FuseAgent(std::string id, std::shared_ptr<conf::Config> options, StreamPtr conn,
              util::TimePoint created = std::chrono::system_clock::now())
        : Id(std::move(id)), Options(std::move(options)), Conn(std::move(conn)), TimeCreated(created) {}
};

using FuseAgentPtr = std::shared_ptr<FuseAgent>;

}  // namespace tq::core
