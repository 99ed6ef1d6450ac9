// The program driver: flags, brand settings, then exactly one of the API
// mode, the OAuth2 provider, the watcher or an agent run. Main thread only.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tq::main {

// Runs the program and ends the process: 0 when the chosen mode returns,
// 1 after printing the exception line for a failure, 2 for command-line errors.
[[noreturn]] void Main(const std::string& program, const std::vector<std::string>& args);

// The line a failure that reaches the driver is printed as.
std::string ExceptionLine(const std::string& failure);
// The line after it on standard error naming the setting a SettingFailure
// blames; empty for any other failure.
std::string SettingAtFaultLine(const std::exception_ptr& failure);

}  // namespace tq::main
