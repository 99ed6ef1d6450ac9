// Configuration documents and addresses from outside: loading either must
// end in a value or a thrown failure, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "main/agent_config.h"
#include "main/cli_flags.h"
#include "util/log.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tq::conf::SettingsMap cfm = [] {
        tq::util::SetBrand(tq::util::ProductBrand());
        tq::main::FlagSet flags("fuzz");
        return tq::main::RegisterFlags(flags);
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    tq::main::AgentConfig loader{cfm};
    try {
        loader.LoadConfigMap(tq::main::YAMLToJSON(text));
    } catch (const std::exception&) {
    }
    try {
        loader.LoadFromJSON(text);
    } catch (const std::exception&) {
    }
    try {
        tq::util::Url u = tq::util::Url::Parse(text);
        // What was parsed prints to a text that parses to the same address.
        if (tq::util::Url::Parse(u.String()).String() != u.String()) __builtin_trap();
    } catch (const tq::util::UrlError&) {
    }
    tq::main::ExpandEnv(text);
    return 0;
}
