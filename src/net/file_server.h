// Static files and path prefixes. The handlers are immutable; any thread.
#pragma once

#include <string>

#include "net/http_response.h"

namespace tq::net {

// Serves files below `root` by request path. Directories answer their
// index.html or 404 (never a listing); nothing outside `root` is reachable,
// neither by ".." nor by symbolic links.
Handler fileServer(const std::string& root);
// Calls `next` with `prefix` removed from the path; 404 when absent.
Handler stripPrefix(const std::string& prefix, Handler next);
// Answers one file (Content-Type by extension); 404 when it is not a
// readable regular file.
void serveFile(ResponseWriter& w, const Request& r, const std::string& file);

}  // namespace tq::net
