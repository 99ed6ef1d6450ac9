// Sending control messages from the gateway roles: any thread (the
// WSocket serialises writes to one connection).
#pragma once

#include <string>

#include "core/tunnel/wsocket.h"

namespace tq::core {

// Sends a control message; a failed send is logged and gives false.
bool SendControl(const WSocketPtr& conn, const std::string& text);

// False, with one log line, for a message too long for a ping frame; the
// caller ends the connection of `bindId`.
bool ControlFits(const char* code, const std::string& text, const std::string& bindId);

}  // namespace tq::core
