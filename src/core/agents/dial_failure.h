// Why a dial of the gateway failed, in words for the operator (the API
// mode shows it beside a hired role). Pure function, any thread.
#pragma once

#include <exception>
#include <string>

namespace tq::core {

// "the gateway refused the <what> with status <n>: <body>" for an answered
// refusal, "the gateway cannot be reached: <failure>" otherwise.
std::string DialFailureText(const std::exception_ptr& failure, const std::string& what);

}  // namespace tq::core
