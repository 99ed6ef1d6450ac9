/*
 * Runs the one-shot commands that a settings map asks for and ends the process afterwards. One
 * ordered table pairs each settings key with a handler, and adapters hide the map from handlers
 * that take no settings. RunOneShot walks the table to act, OneShotRequested walks the same table
 * only to answer, so a command added there is known to both.
 */
#include "conf/oneshot.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "conf/cert_commands.h"
#include "conf/config.h"
#include "conf/token_commands.h"
#include "util/log.h"

namespace tq::conf {

namespace {

void version(const SettingsMap& m) {
    if (GetBool(m, "_sm")) {
        std::string v = REV;
        // Goes straight to the descriptor rather than through the logger, so stdout receives REV
        // exactly, with no line end added.
        [[maybe_unused]] auto n = ::write(STDOUT_FILENO, v.data(), v.size());
    } else {
        util::AgtLog(REV);
    }
    util::Exit(0);
}

struct Command {
    const char* key;
    std::function<void(const SettingsMap&)> run;
};

// The commands in the order they are looked for.
const std::vector<Command>& commands() {
    // Order is precedence: with both "_v" and "_gc" set, version runs and exits, and Request is
    // not reached.
    static const std::vector<Command> order = {
        {"_v", version},
        {"_gc", [](const SettingsMap&) { Request(REV); }},
        {"_vf", CmdVerifyCert},
        {"_rn", [](const SettingsMap&) { Renew(); }},
        {"_sg", [](const SettingsMap&) { Sign(); }},
        {"_pd", CmdPrintDecryptedKey},
        {"_gs", CmdGenSignature},
        {"_vs", CmdVerifySignature},
        {"_ep", CmdEncrypt},
        {"_dp", CmdDecrypt},
        {"_if", [](const SettingsMap&) { util::ProductInfo(); }},
    };
    return order;
}

}  // namespace

void RunOneShot(const SettingsMap& m) {
    for (const auto& c : commands()) {
        if (!GetBool(m, c.key)) continue;
        c.run(m);
        util::Exit(0);  // every command that returns has finished
    }
}

bool OneShotRequested(const SettingsMap& m) {
    for (const auto& c : commands())
        if (GetBool(m, c.key)) return true;
    return false;
}

}  // namespace tq::conf
