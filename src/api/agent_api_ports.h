// The ports a configured role will listen on, checked before it is hired:
// a role that cannot bind one of them would end the whole process. Any
// thread.
#pragma once

#include <string>
#include <vector>

#include "conf/config.h"

namespace tq::api {

// The ports the role of `c` listens on, by its role.
std::vector<std::string> ListenPorts(const conf::Config& c);

// The first of ListenPorts that cannot be bound on BindAddress() right now;
// empty when every one can.
std::string BusyPort(const conf::Config& c);

}  // namespace tq::api
