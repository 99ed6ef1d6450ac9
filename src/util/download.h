// Downloads over HTTP(S) with an optional proxy; environment proxies are
// never used and the server's certificate is checked against the system's
// trusted roots. Any thread.
#pragma once

#include <string>

#include "util/url.h"

namespace tq::util {

// One GET; the body whatever the HTTP status. An empty proxy means none.
// A failed request throws std::runtime_error.
std::string DownloadFile(const std::string& url, const Url& proxy);

// Creates or truncates the file at path (0666 less umask) and copies the body
// of one GET into it, whatever the HTTP status. Throws std::runtime_error.
void DownloadArt(const std::string& url, const Url& proxy, const std::string& path);

}  // namespace tq::util
