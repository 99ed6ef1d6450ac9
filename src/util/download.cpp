/*
 * Fetches a URL with libcurl, either into memory or into a file. Both public functions hand get()
 * a sink, and libcurl passes each piece of the body to onBody, which forwards it there. A sink
 * that returns false ends the transfer, and get() turns that and other transfer errors into one
 * logged exception.
 */
#include "util/download.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "util/log.h"

namespace tq::util {

namespace {

using Sink = std::function<bool(const char*, size_t)>;

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    // libcurl takes any count other than the one it offered as a write error, so returning 0
    // aborts the transfer.
    return (*sink)(data, size * n) ? size * n : 0;
}

// Performs one GET into sink; returns the status line summary for the log.
std::string get(const std::string& url, const Url& proxy, Sink sink) {
    // A function-local static is initialised once even when several threads make their first
    // request together.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ready;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw std::runtime_error("Get " + url + ": cannot create a request");
    std::string proxyText = proxy.String();
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROXY, proxyText.c_str());  // "" also turns environment proxies off
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
    // sink is this call's own parameter, so the pointer stays valid until curl_easy_perform
    // returns.
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    // Starts empty, so an empty first byte after a failure means libcurl left no detail and the
    // generic text for rc is used.
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) {
        std::string why = err[0] ? err : curl_easy_strerror(rc);
        DbgLog("aurl", url, "resp", nullptr, "err", why);
        throw std::runtime_error("Get " + url + ": " + why);
    }
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    std::string resp = "status " + std::to_string(status);
    DbgLog("aurl", url, "resp", resp, "err", nullptr);
    return resp;
}

}  // namespace

std::string DownloadFile(const std::string& url, const Url& proxy) {
    std::string body;
    get(url, proxy, [&](const char* d, size_t n) {
        body.append(d, n);
        return true;
    });
    return body;
}

void DownloadArt(const std::string& url, const Url& proxy, const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    get(url, proxy, [&](const char* d, size_t n) { return std::fwrite(d, 1, n, f.get()) == n; });
    // fwrite may leave bytes in the stdio buffer, so a full disk may show only at this flush.
    if (std::fflush(f.get()) != 0) throw std::runtime_error("write " + path + ": " + std::strerror(errno));
}

}  // namespace tq::util
