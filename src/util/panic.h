// Uniform report of failures caught at the top of a task. Any thread.
#pragma once

#include <exception>
#include <string>

namespace tq::util {

// Writes one error line: the catching function's name and the failure's text
// ("unknown error" for a failure that carries no text).
void PanicRecovery(std::exception_ptr failure, const std::string& caller) noexcept;
std::string FailureText(std::exception_ptr failure);

// Name of the calling function's caller as the platform can tell it, "n/a" otherwise.
std::string TheCaller();

// A number identifying the calling thread, for debug lines.
long GetGRId();

}  // namespace tq::util
