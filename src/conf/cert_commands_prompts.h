// Prompts and menus of the interactive certificate commands: each prompt is
// an information line, each answer one line of standard input with white
// space removed from both ends. Every reader throws at the end of input.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tq::conf {

std::string Ask(const std::string& prompt);
// Not echoed when standard input is a terminal.
std::string AskSecret(const std::string& prompt);
// Repeats the prompt, after "Unavailable option. Please try it again.",
// until the answer is one of `options` exactly.
std::string AskMenu(const std::string& prompt, const std::vector<std::string>& options);
// "y" or "yes" in any case; any other answer is no.
bool AskYes(const std::string& prompt);
// A decimal number of days from 1 to util::kMaxDays; any other answer (a
// text that is no number included) is refused like a menu answer.
int64_t AskDays(const std::string& prompt);

// The menus' options and the lines that offer them.
const std::vector<std::string>& RoleOptions();
const std::vector<std::string>& AlgorithmOptions();
const std::vector<std::string>& KeySizeOptions();
std::string RoleMenuPrompt();
// Each environment name in double quotes, separated by ", ".
std::string QuotedEnvironments();

// Runs one command: on success the process ends with status 0; any failure
// is reported with PanicRecovery under `name` and ends it with status 1.
[[noreturn]] void RunCertCommand(const char* name, const std::function<void()>& command);

}  // namespace tq::conf
