// Downloads over HTTP(S) with an optional proxy, through the bounded client
// of util/http_client.h: environment proxies are never used, servers are
// checked against the system's trusted roots (SSL_CERT_FILE honoured), and
// connecting or a silent answer is bounded by ServiceTimeout(). Any thread.
#pragma once

#include <string>

#include "util/url.h"

namespace tq::net {

// Which schemes a download may use, redirects included.
enum class DownloadSchemes { HttpOrHttps, HttpsOnly };

// One GET; the body whatever the HTTP status. An empty proxy means none.
// A failed request throws HttpError (a std::runtime_error), 'Get "<url>": why'.
std::string DownloadFile(const std::string& url, const util::Url& proxy,
                         DownloadSchemes schemes = DownloadSchemes::HttpOrHttps);

// Creates or truncates the file at path (0666 less umask) and copies the body
// of one GET into it, whatever the HTTP status. Throws std::runtime_error.
void DownloadArt(const std::string& url, const util::Url& proxy, const std::string& path,
                 DownloadSchemes schemes = DownloadSchemes::HttpOrHttps);

}  // namespace tq::net
