#include "conf/oneshot.h"

#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/token_commands.h"
#include "util/log.h"

namespace tq::conf {

namespace {

void version(const SettingsMap& m) {
    if (GetBool(m, "_sm")) {
        std::string v = REV;
        [[maybe_unused]] auto n = ::write(STDOUT_FILENO, v.data(), v.size());
    } else {
        util::AgtLog(REV);
    }
    util::Exit(0);
}

std::function<void(const SettingsMap&)> notBuilt(const char* flag) {
    return [flag](const SettingsMap&) { throw std::runtime_error(std::string(flag) + " is not available in this build."); };
}

struct Command {
    const char* key;
    std::function<void(const SettingsMap&)> run;
};

}  // namespace

void RunOneShot(const SettingsMap& m) {
    const std::vector<Command> order = {
        {"_v", version},
        {"_gc", notBuilt("-gen")},
        {"_vf", CmdVerifyCert},
        {"_rn", notBuilt("-rnw")},
        {"_sg", notBuilt("-sgn")},
        {"_pd", CmdPrintDecryptedKey},
        {"_gs", CmdGenSignature},
        {"_vs", CmdVerifySignature},
        {"_ep", CmdEncrypt},
        {"_dp", CmdDecrypt},
        {"_if", [](const SettingsMap&) { util::ProductInfo(); }},
    };
    for (const auto& c : order) {
        if (!GetBool(m, c.key)) continue;
        c.run(m);
        util::Exit(0);  // every command that returns has finished
    }
}

}  // namespace tq::conf
