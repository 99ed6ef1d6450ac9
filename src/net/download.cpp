/*
 * Fetches a URL with one GET and passes the body piece by piece to a sink, which either appends to
 * a string or writes to a file. Both entry points share one helper that sets up the client, logs
 * the outcome and lets failures travel on to the caller.
 */
#include "net/download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "net/http_client.h"
#include "util/log.h"

namespace tq::net {

namespace {

// One GET into sink through a bounded client, logged as peers log it.
void get(const std::string& url, const util::Url& proxy, DownloadSchemes schemes,
         const std::function<bool(std::string_view)>& sink) {
    // The log tells that a proxy is in use, not which one.
    if (!proxy.String().empty()) util::DbgLog("proxy is set.");
    try {
        HttpClient client = BoundedClient(proxy);
        client.HttpsOnly = schemes == DownloadSchemes::HttpsOnly;
        HttpResponse res = client.Do(NewRequest("GET", url), sink);
        util::DbgLog("aurl", url, "resp", "status " + std::to_string(res.StatusCode), "err", nullptr);
    } catch (const std::exception& e) {
        util::DbgLog("aurl", url, "resp", nullptr, "err", e.what());
        throw;
    }
}

}  // namespace

std::string DownloadFile(const std::string& url, const util::Url& proxy, DownloadSchemes schemes) {
    std::string body;
    get(url, proxy, schemes, [&](std::string_view piece) {
        body.append(piece);
        return true;
    });
    return body;
}

void DownloadArt(const std::string& url, const util::Url& proxy, const std::string& path, DownloadSchemes schemes) {
    // Opened before the request, so a path that cannot be written fails without any traffic. It
    // also means that old content is gone even if the request then fails. The pointer closes the
    // file on every exit, exceptions included.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    get(url, proxy, schemes, [&](std::string_view piece) { return std::fwrite(piece.data(), 1, piece.size(), f.get()) == piece.size(); });
    // fwrite may have filled only the stdio buffer, so a full disk can first show up here.
    if (std::fflush(f.get()) != 0) throw std::runtime_error("write " + path + ": " + std::strerror(errno));
}

}  // namespace tq::net
