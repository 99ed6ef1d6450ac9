// Why a gateway refused an agent's upgrade, told to the agent: the gateway
// adds the refusal's reason to its 401 answer as one extra header (the body
// stays the fixed text), and the agent turns it into a sentence for its own
// log. Peers that know nothing of the header ignore it. Any thread.
#pragma once

#include <string>

#include "conf/config.h"

namespace tq::core {

// The body of every refused upgrade; the agent knows a gateway's refusal by it.
inline constexpr const char* GATEWAY_REFUSAL_BODY =
    "error occurred during the request. verify with the gateway owner for more detail.";

inline constexpr const char* HEADER_REFUSAL = "X-Tq-Refusal";

// The agent's log sentence for a refusal of `reason` ("token", "group", ...)
// of an upgrade made with the settings `own`; for an answer without the
// header (`reason` empty) the sentence says where the cause is logged.
std::string RefusalSentence(const std::string& reason, const conf::Config& own);

}  // namespace tq::core
