/*
 * Builds a role's configuration from the parsed settings map. Init lets RunOneShot go first, then
 * fills a new Config step by step; a SettingFailure from the compression or TLS checks leaves Init
 * before any record is returned.
 */
#include "conf/init.h"

#include <stdexcept>

#include "conf/oneshot.h"
#include "conf/setting_failure.h"
#include "plugin/plugin.h"
#include "util/build_settings.h"
#include "util/log.h"

namespace tq::conf {

namespace {

// An absent setting gives 0. A present one must already hold an int64_t: text "5" is refused, -2
// and 9 pass, -3 and 10 throw.
int64_t compressionLevel(const SettingsMap& m) {
    const SettingValue* v = Lookup(m, "_cp");
    if (!v) return 0;
    const int64_t* level = std::get_if<int64_t>(v);
    if (!level) throw SettingFailure("incompatible flag (compression) type. want integer.", "-cps");
    if (*level < -2 || *level > 9) throw SettingFailure("compression ration is out-of-range.", "-cps", "a level from -2 to 9");
    return *level;
}

void tlsPaths(Config& c, const SettingsMap& m) {
    if (!GetBool(m, "_tl")) return;
    std::string key = GetText(m, "_pk"), crt = GetText(m, "_pc");
    // Both paths are checked before either is stored, so a failure leaves the record's TLS fields
    // untouched.
    if (key.empty()) throw SettingFailure("missing TLS key path -tlp.", "-tlp");
    if (crt.empty()) throw SettingFailure("missing TLS certificate path -tlb.", "-tlb");
    util::InfoLog("Connection will be etablished via TLS channel only.");
    c.TLSKeyDir = key;
    c.TLSCrtDir = crt;
}

}  // namespace

std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    // i runs one past the last character so that the final piece is stored too: "a,,b" gives "a",
    // "" and "b". Empty text gives one empty entry, which is why Init tests for it first.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ',') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::shared_ptr<Config> Init(const SettingsMap& m) {
    RunOneShot(m);
    util::LGPrint();
    auto c = std::make_shared<Config>();
    c->HealthAuth = false;
    c->Version = REV;
    util::InfoLog("Rev:", c->Version);
    c->ClientType = GetText(m, "_md");
    if (GetBool(m, "_sc")) c->HealthAuth = true;
    if (auto w = GetText(m, "_wl"); !w.empty()) c->WhiteList = SplitList(w);
    if (auto b = GetText(m, "_bl"); !b.empty()) c->BlockList = SplitList(b);
    if (auto p = GetText(m, "_px"); !p.empty()) c->Proxy = util::Url::Parse(p);
    // A token on the command line shows in every process list; the
    // environment or a file keeps it out of sight.
    std::string token = GetText(m, "_tk");
    // Only a fallback: a token from the settings map wins over the environment.
    if (token.empty()) token = util::TokenFromEnvironment();
    if (!token.empty()) c->SetOAuthToken(token);
    tlsPaths(*c, m);
    if (GetBool(m, "_pg")) plugin::StartPluginTask(plugin::Plugin::NewPlugin(util::brand().HEADER_PLUGIN));
    c->CompressionLevel = compressionLevel(m);
    util::InfoLog("Agent websocket compression is being negotiated at level", c->CompressionLevel);
    c->Duration = DEFAULT_DURATION;
    return c;
}

}  // namespace tq::conf
