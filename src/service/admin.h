// The admin command line, `tq-service -config FILE admin ...`, on the same
// store as the running service (safe beside it: every change is one
// transaction). Prints to `out`; errors name what is wrong on `err` and
// give status 1. Runs on the calling thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "service_settings.h"

namespace tq::service::admin {

// `args` follow the word "admin". `settings` is read only when a command
// needs the store, so --help works with any settings file.
int Run(const std::vector<std::string>& args, const std::function<ServiceSettings()>& settings, std::ostream& out,
        std::ostream& err);

}  // namespace tq::service::admin
