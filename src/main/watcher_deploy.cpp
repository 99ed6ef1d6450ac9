// Deployment: the description is fetched and walked, the first usable entry's
// release downloaded, checked and unpacked, and its instances started as
// instance tasks, which this task waits for.
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "main/agent_config.h"
#include "main/watcher.h"
#include "net/download.h"
#include "util/build_settings.h"
#include "util/cert.h"
#include "util/decompress.h"
#include "util/hex.h"
#include "util/log.h"

namespace tq::main {

namespace {

using nlohmann::json;

// A description value as the log shows it.
std::string shown(const json& v) {
    if (v.is_null()) return "<nil>";
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// A missing or non-text value reads as empty, so comparing it with a build name just fails where
// get<std::string>() would throw.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // expanded again. `from` must not be empty, or the loop would not end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// A plain file name: no folder part and nothing that climbs.
bool plainName(const std::string& s) {
    // Two dots in a row are refused anywhere in the name, so "1..2" fails as well as "..".
    return !s.empty() && s != "." && s.find('/') == std::string::npos && s.find("..") == std::string::npos;
}

std::string fileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("open " + path + " failed");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // The last read falls short and fails, but gcount() still tells how much it brought: 100000
    // bytes arrive as 65536 and then 34464, and the next read brings 0 and ends the loop.
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    return util::HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The archive's digest against the entry's "sha256", when it gives one.
bool digestAccepted(const json& op, const std::string& archive, const std::string& revision) {
    if (!op.contains("sha256")) {
        util::InfoLog("warning: the release", revision, "carries no sha256 digest; it is run unverified.");
        return true;
    }
    // A "sha256" that is not a text becomes empty here and matches no digest, so the archive is
    // refused and not treated as one without a digest.
    const std::string want = lower(text(op["sha256"])), got = fileSha256(archive);
    if (want == got) return true;
    util::ErrLog("the release archive is refused: its sha256 digest does not match. wanted:", shown(op["sha256"]),
                 "got:", got);
    // The refused archive does not stay in the folder. If the removal throws, prepare catches it
    // and the entry is passed over all the same.
    std::filesystem::remove(archive);
    return false;
}

bool plainHttp(const std::string& url) { return lower(util::Url::Parse(url).Scheme) == "http"; }

// HTTPS only, unless the operator allowed plain HTTP.
net::DownloadSchemes descriptionSchemes() {
    return util::WatcherAllowsPlainHttp() ? net::DownloadSchemes::HttpOrHttps : net::DownloadSchemes::HttpsOnly;
}

// A release may come over plain HTTP when its digest is checked, or when the
// operator allowed it.
net::DownloadSchemes releaseSchemes(const json& op) {
    return op.contains("sha256") ? net::DownloadSchemes::HttpOrHttps : descriptionSchemes();
}

// The executable of a usable entry, or empty (the reason logged).
std::string prepare(const json& op, const util::Url& proxy, const conf::SettingsMap& flags) {
    // A value of the wrong type throws out of prepare and ends the whole walk. The refusals below
    // return empty instead, and InitWatcherConfig goes on to the next entry.
    if (!op["artifactURL"].is_string() || !op["revision"].is_string())
        throw std::runtime_error("invalid watcher description: \"artifactURL\" and \"revision\" must be texts.");
    const std::string revision = op["revision"];
    if (!plainName(revision)) {
        util::ErrLog("the revision is refused: it must name a file. revision:", revision);
        return "";
    }
    const std::string url = replaceAll(op["artifactURL"], "{{revision}}", revision);
    util::DbgLog(url);
    // Parsing a malformed URL may throw; caught here, it costs only this entry. The scheme is
    // checked ahead of the download so that the log can name the remedies.
    try {
        if (plainHttp(url) && releaseSchemes(op) == net::DownloadSchemes::HttpsOnly) {
            util::ErrLog("the release is refused: its artifactURL is plain HTTP and its entry carries no sha256. url:",
                         url, "(give an https:// artifactURL or a sha256, or set TQ_WATCHER_ALLOW_HTTP=true)");
            return "";
        }
    } catch (const std::exception& e) {
        util::ErrLog(e.what());
        return "";
    }
    // Only whether the load succeeds counts, as the certificate object is dropped afterwards. Done
    // first, it rules the entry out before anything is downloaded.
    try {
        util::Cert cert;
        cert.Version = revision;
        cert.LoadPublicCrt(conf::GetText(flags, "_pb"));
    } catch (const std::exception& e) {
        util::ErrLog(e.what());
        return "";
    }
    // The name is what follows the last slash: "rel/1.4/app.tgz" gives "app.tgz". Without a slash,
    // npos + 1 wraps to 0 and the whole text is taken; a trailing slash gives an empty name,
    // refused below.
    const std::string name = url.substr(url.rfind('/') + 1);
    if (!plainName(name)) {
        util::ErrLog("the artifact URL names no archive file. url:", url);
        return "";
    }
    try {
        const std::string folder = util::USER_MAIN() + util::brand().CONFIG_MAIN;
        std::filesystem::create_directories(folder);
        const std::string archive = folder + "/" + name;
        net::DownloadArt(url, proxy, archive, releaseSchemes(op));
        // The digest is compared before Decompress, so an archive that does not match is never
        // unpacked.
        if (!digestAccepted(op, archive, revision)) return "";
        std::string executable = util::Decompress(archive, revision);
        if (executable.empty()) util::ErrLog("the release archive holds no executable. url:", url);
        return executable;
    } catch (const std::exception& e) {
        util::ErrLog(e.what());
        return "";
    }
}

// Starts every instance and waits until each has started or failed; one
// that failed stays in the table so that the health pass tries again.
void deploy(const WatcherConfigPtr& wc, const std::string& executable) {
    // Two loops, so that the instances come up side by side; waiting inside the first would start
    // them one after another.
    std::vector<std::pair<CmdInfo, StartSignal>> starts;
    for (int64_t i = 0; i < wc->NumInst; ++i) {
        CmdInfo info;
        info.RefID = std::to_string(i);
        // InitPort itself belongs to the proxy. With InitPort 17990 and three instances the ports
        // are 17991, 17992 and 17993; inTurn computes the same numbers, so the two must change
        // together.
        info.Port = std::to_string(wc->InitPort + 1 + i);
        info.Args = InstanceArgs(executable, wc->flags, info.Port, info.RefID);
        starts.emplace_back(info, StartInstance(wc, info.RefID, info.Port, info.Args));
    }
    for (auto& [info, started] : starts) {
        // An empty text means started. A queue closed without a message yields no value, which
        // happens when the stopping watcher never ran the task.
        const std::string why = started->recv().value_or("the watcher is stopping.");
        if (why.empty()) continue;
        util::ErrLog("the agent process failed to start. refId:", info.RefID, "port:", info.Port, "err:", why);
        // CreateProc returns without recording when the start throws, so the entry has to be made
        // here, with no process in it.
        wc->procList.Record(info.RefID, nullptr, info);
    }
}

}  // namespace

WatcherConfigPtr InitWatcherConfig(const util::Url& location, const util::Url& proxy, const conf::SettingsMap& flags) {
    auto wc = std::make_shared<WatcherConfig>();
    wc->flags = flags;
    if (lower(location.Scheme) == "http" && descriptionSchemes() == net::DownloadSchemes::HttpsOnly)
        throw std::runtime_error("the watcher description is refused: " + location.String() +
                                 " is plain HTTP; give an https:// address in TQ_WATCHER_URL, or set "
                                 "TQ_WATCHER_ALLOW_HTTP=true");
    const std::string body = net::DownloadFile(location.String(), proxy, descriptionSchemes());
    util::DbgLog("cf", body);
    const json description = YAMLToJSON(body);
    // A description that is no mapping, or has no "bootstrap", becomes null here and fails the
    // same list check as a wrong type.
    const json bootstrap = description.is_object() && description.contains("bootstrap") ? description["bootstrap"] : json();
    if (!bootstrap.is_array()) throw std::runtime_error("invalid watcher description: \"bootstrap\" is not a list.");
    json chosen;
    std::string executable;
    for (const json& op : bootstrap) {
        if (!op.is_object()) throw std::runtime_error("invalid watcher description: a \"bootstrap\" entry is not a mapping.");
        // Entries for another environment are passed over without a log line; the comparison is
        // exact, case included.
        if (!op.contains("env") || !op["env"].is_string() || op["env"] != conf::GetText(flags, "_ev")) continue;
        for (const char* key : {"env", "os", "arch", "role", "scope", "mode", "revision"})
            util::DbgLog(std::string("op[\"") + key + "\"]", shown(op.value(key, json())));
        if (text(op.value("os", json())) != util::BuildOS() || text(op.value("arch", json())) != util::BuildArch()) {
            util::ErrLog("unsupported OS. wanted:", shown(op.value("os", json())), shown(op.value("arch", json())));
            continue;
        }
        executable = prepare(op, proxy, flags);
        if (!executable.empty()) {
            chosen = op;
            break;
        }
    }
    // No usable entry is not an error: NumInst stays 0, the proxy still starts on the default
    // InitPort, and each request finds no port and has its connection closed.
    if (executable.empty()) return wc;
    // `chosen` is not const, so a missing key is added as null and fails this check too.
    if (!chosen["instance"].is_number_integer() || !chosen["initPort"].is_number_integer())
        throw std::runtime_error("invalid watcher description: \"instance\" and \"initPort\" must be integers.");
    util::DbgLog(executable);
    util::DbgLog("op[\"instance\"]", chosen["instance"].get<int64_t>());
    util::DbgLog("op[\"initPort\"]", chosen["initPort"].get<int64_t>());
    // Both are set before deploy reads them and before ProxyReq starts the request threads, which
    // read them without a lock.
    wc->InitPort = chosen["initPort"];
    wc->NumInst = chosen["instance"];
    deploy(wc, executable);
    util::DbgLog("finalise depoyment.");
    return wc;
}

}  // namespace tq::main
