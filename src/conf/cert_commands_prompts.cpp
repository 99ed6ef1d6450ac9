/*
 * Turns console questions into checked values for the certificate commands. Ask trims one input
 * line; AskMenu, AskYes and AskDays build on it, and the two that loop return only an accepted
 * answer. A reader's exception at the end of input passes through them to RunCertCommand, which
 * wraps a whole command and turns its outcome into the exit status.
 */
#include "conf/cert_commands_prompts.h"

#include "util/build_settings.h"
#include "util/cert_make.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/passphrase.h"
#include "util/strings.h"
#include "util/trim.h"

namespace tq::conf {
namespace {

constexpr const char* kUnavailable = "Unavailable option. Please try it again.";

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string Ask(const std::string& prompt) {
    util::InfoLog(prompt);
    return util::TrimSpace(util::ReadInputLine());
}

// The prompt goes in as a callback, so ReadPassphraseLine chooses when it is shown. Trimming means
// a passphrase cannot begin or end with white space.
std::string AskSecret(const std::string& prompt) {
    return util::TrimSpace(util::ReadPassphraseLine([&] { util::InfoLog(prompt); }));
}

std::string AskMenu(const std::string& prompt, const std::vector<std::string>& options) {
    for (;;) {
        std::string answer = Ask(prompt);
        if (util::StringInSlice(answer, options)) return answer;
        util::ErrLog(kUnavailable);
    }
}

bool AskYes(const std::string& prompt) {
    std::string answer = lower(Ask(prompt));
    return answer == "y" || answer == "yes";
}

int64_t AskDays(const std::string& prompt) {
    for (;;) {
        // Read outside the try: swallowing the exception thrown at the end of input would repeat
        // the question forever.
        const std::string answer = Ask(prompt);
        try {
            const int64_t days = util::ParseDecimalInt(answer);
            if (days >= 1 && days <= util::kMaxDays) return days;
        } catch (const std::runtime_error&) {  // no number, or out of range
        }
        util::ErrLog(kUnavailable);
    }
}

const std::vector<std::string>& RoleOptions() {
    static const std::vector<std::string> roles{"ADMIN", "GUEST", "USER", "DEVELOPER"};
    return roles;
}

const std::vector<std::string>& AlgorithmOptions() {
    static const std::vector<std::string> algorithms{"SHA256WithRSA", "SHA384WithRSA", "SHA512WithRSA"};
    return algorithms;
}

const std::vector<std::string>& KeySizeOptions() {
    static const std::vector<std::string> sizes{"2048", "3072"};
    return sizes;
}

std::string RoleMenuPrompt() {
    // The roles are spelled out by hand, so a change to RoleOptions must be made here too.
    return " - Assign a role to this certificate. Available roles are - \"ADMIN\", \"GUEST\", \"USER\", \"DEVELOPER\"";
}

std::string QuotedEnvironments() {
    std::string out;
    // The separator depends on whether out is still empty: names a and b give "a" first, then "a",
    // "b".
    for (const auto& name : util::EnvironmentNames()) out += (out.empty() ? "\"" : ", \"") + name + "\"";
    return out;
}

void RunCertCommand(const char* name, const std::function<void()>& command) {
    try {
        command();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), name);
        util::Exit(1);
    }
    util::Exit(0);
}

}  // namespace tq::conf
