/*
 * Picks a media type from a file name or from the leading bytes of a body, and formats HTTP dates.
 * The two guesses are independent: the name lookup answers "" when it knows nothing, whereas the
 * byte check always gives a type, falling back to plain text or a generic binary type.
 */
#include "net/content_type.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

namespace tq::net {

std::string contentTypeByExtension(const std::string& path) {
    // Built once, on the first call; C++ makes that initialisation thread-safe. Keys are lower
    // case, matching the folded extension below.
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},  {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},              {".png", "image/png"},
        {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                  {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},                {".woff", "font/woff"},
        {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},          {".pdf", "application/pdf"},
        {".map", "application/json"},           {".gz", "application/gzip"},
    };
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension. Only
    // the last dot counts, so "a.tar.gz" is looked up as ".gz".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? "" : it->second;
}

std::string sniffContentType(std::string_view body) {
    std::string_view s = body.substr(0, 512);
    size_t ws = 0;
    while (ws < s.size() && std::isspace(static_cast<unsigned char>(s[ws]))) ++ws;
    // Markup is matched after leading white space, in `t`; the binary signatures further down must
    // start at the very first byte, in `s`.
    std::string_view t = s.substr(ws);
    // Signatures are stored in upper case and must be followed by a space or '>'. So "<b>" matches
    // "<B", but "<base>" does not, and a body that ends right after the tag name does not either.
    auto startsNoCase = [&](std::string_view sig) {
        if (t.size() <= sig.size()) return false;
        for (size_t i = 0; i < sig.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(t[i])) != sig[i]) return false;
        return t[sig.size()] == ' ' || t[sig.size()] == '>';
    };
    static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                 "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                 "<BODY", "<BR", "<P", "<!--"};
    for (auto sig : kHtml)
        if (startsNoCase(sig)) return "text/html; charset=utf-8";
    if (t.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    if (s.substr(0, 5) == "%PDF-") return "application/pdf";
    if (s.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
    if (s.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
    if (s.substr(0, 6) == "GIF87a" || s.substr(0, 6) == "GIF89a") return "image/gif";
    if (s.substr(0, 2) == "\x1f\x8b") return "application/x-gzip";
    // Tab, line feed, form feed, carriage return and escape (0x1b) count as text, as do bytes from
    // 0x80 up, so UTF-8 passes. An empty body has no binary byte and comes out as plain text.
    bool binary = std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x08 || u == 0x0b || (u >= 0x0e && u <= 0x1a) || (u >= 0x1c && u <= 0x1f);
    });
    return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string httpDate(std::chrono::system_clock::time_point t) {
    // Fixed English names, since strftime would follow the process locale and HTTP dates must not.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    // tm_year counts from 1900, so 2026 is stored as 126. A date with a four-digit year takes 29
    // characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace tq::net
