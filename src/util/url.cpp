/*
 * Splits URLs into their parts and puts them together again. Url::Parse cuts off the fragment and
 * hands the rest to parse, which takes away the scheme, the query and the authority in turn and
 * leaves the path. Each part is escaped and unescaped in its own Enc mode. The path is held
 * decoded, with its original spelling kept beside it when escaping would not reproduce it;
 * EscapedPath chooses between the two for both String and RequestURI.
 */
#include "util/url.h"

#include <algorithm>
#include <cctype>

#include "util/url_escape.h"

namespace tq::util {

namespace {

using Enc = UrlEnc;

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
std::string quote(const std::string& s) { return goQuote(s); }

// Internal error that carries only the reason. It must not leave this code: Url::Parse and
// QueryUnescape turn it into UrlError, and EscapedPath falls back to escaping.
struct Fail { std::string msg; };

std::string unescape(const std::string& s, Enc mode) {
    try {
        return urlUnescape(s, mode);
    } catch (const UrlEscapeError& e) {
        throw Fail{e.what()};
    }
}
std::string escape(const std::string& s, Enc mode) { return urlEscape(s, mode); }

// The listed characters pass whatever shouldEscape says. A percent sign passes without a look at
// its digits, so EscapedPath also unescapes the text.
bool validEncoded(const std::string& s, Enc mode) {
    for (unsigned char c : s) {
        if (std::string_view("!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (shouldEscape(c, mode)) return false;
    }
    return true;
}

// The port comes with its colon: an empty string, ":" and ":80" pass, "80" does not.
bool validOptionalPort(const std::string& port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isAlnum(static_cast<unsigned char>(c)) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
    });
}

std::string parseHost(const std::string& host) {
    if (!host.empty() && host[0] == '[') {
        auto i = host.rfind(']');
        if (i == std::string::npos) throw Fail{"missing ']' in host"};
        std::string colonPort = host.substr(i + 1);
        if (!validOptionalPort(colonPort)) throw Fail{"invalid port " + quote(colonPort) + " after host"};
        auto zone = host.substr(0, i).find("%25");
        if (zone != std::string::npos) {
            // For "[fe80::1%25en0]:80" the pieces are "[fe80::1", "%25en0" and "]:80"; only the
            // middle one follows the zone rules.
            return unescape(host.substr(0, zone), Enc::Host) + unescape(host.substr(zone, i - zone), Enc::Zone) +
                   unescape(host.substr(i), Enc::Host);
        }
    } else if (auto i = host.rfind(':'); i != std::string::npos) {
        std::string colonPort = host.substr(i);
        if (!validOptionalPort(colonPort)) throw Fail{"invalid port " + quote(colonPort) + " after host"};
    }
    return unescape(host, Enc::Host);
}

void parseAuthority(const std::string& authority, Url& u) {
    // The last @ ends the userinfo, so "a@b@host" has the userinfo "a@b" and the host "host".
    auto at = authority.rfind('@');
    if (at == std::string::npos) {
        u.Host = parseHost(authority);
        return;
    }
    u.Host = parseHost(authority.substr(at + 1));
    std::string info = authority.substr(0, at);
    if (!validUserinfo(info)) throw Fail{"net/url: invalid userinfo"};
    Userinfo ui;
    // The first colon separates the two, so "u:p:q" has the password "p:q". PasswordSet keeps "u:"
    // distinct from "u", and String writes the colon back.
    auto colon = info.find(':');
    if (colon == std::string::npos) {
        ui.Username = unescape(info, Enc::UserPassword);
    } else {
        ui.Username = unescape(info.substr(0, colon), Enc::UserPassword);
        ui.Password = unescape(info.substr(colon + 1), Enc::UserPassword);
        ui.PasswordSet = true;
    }
    u.User = ui;
}

// Splits off the scheme; an invalid first character means "no scheme".
std::string getScheme(const std::string& raw, std::string& rest) {
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) throw Fail{"missing protocol scheme"};
            rest = raw.substr(i + 1);
            return raw.substr(0, i);
        }
        // Another character before the colon, such as the slash in "a/b:c", means that there is no
        // scheme and the whole text is kept as the rest.
        break;
    }
    rest = raw;
    return "";
}

void setPath(Url& u, const std::string& p) {
    u.Path = unescape(p, Enc::Path);
    // "/a%2Fb" decodes to "/a/b", which does not escape back to the same text, so the original is
    // kept. An empty RawPath means that plain escaping is enough.
    u.RawPath = escape(u.Path, Enc::Path) == p ? "" : p;
}

Url parse(const std::string& raw) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        throw Fail{"net/url: invalid control character in URL"};
    Url u;
    if (raw == "*") {
        u.Path = "*";
        return u;
    }
    std::string rest;
    u.Scheme = getScheme(raw, rest);
    std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
        u.ForceQuery = true;
        rest.pop_back();
    } else if (auto q = rest.find('?'); q != std::string::npos) {
        u.RawQuery = rest.substr(q + 1);
        rest.resize(q);
    }
    if (rest.empty() || rest[0] != '/') {
        if (!u.Scheme.empty()) {
            // With a scheme but no leading slash the rest is not split further: "mailto:a@b" keeps
            // "a@b" here.
            u.Opaque = rest;
            return u;
        }
        auto colon = rest.find(':');
        // "1a:b" ends here: a digit cannot start a scheme, and the colon comes before any slash.
        if (colon != std::string::npos && rest.substr(0, colon).find('/') == std::string::npos)
            throw Fail{"first path segment in URL cannot contain colon"};
    }
    if ((!u.Scheme.empty() || rest.rfind("///", 0) != 0) && rest.rfind("//", 0) == 0) {
        std::string authority = rest.substr(2);
        rest.clear();
        if (auto slash = authority.find('/'); slash != std::string::npos) {
            rest = authority.substr(slash);
            authority.resize(slash);
        }
        parseAuthority(authority, u);
    }
    setPath(u, rest);
    return u;
}

}  // namespace

std::string Userinfo::String() const {
    std::string s = escape(Username, Enc::UserPassword);
    if (PasswordSet) s += ":" + escape(Password, Enc::UserPassword);
    return s;
}

Url Url::Parse(const std::string& rawurl) {
    auto hash = rawurl.find('#');
    // The fragment goes first so that a question mark inside it is not taken for a query. Without
    // a # the count is npos and the whole text is kept.
    std::string u = rawurl.substr(0, hash);
    Url out;
    try {
        out = parse(u);
    } catch (const Fail& f) {
        throw UrlError("parse " + quote(u) + ": " + f.msg);
    }
    if (hash == std::string::npos) return out;
    try {
        out.Fragment = unescape(rawurl.substr(hash + 1), Enc::Fragment);
    } catch (const Fail& f) {
        throw UrlError("parse " + quote(rawurl) + ": " + f.msg);
    }
    return out;
}

std::string Url::EscapedPath() const {
    // RawPath counts only while it still decodes to Path, so a caller who changes Path alone gets
    // the new path escaped.
    if (!RawPath.empty() && validEncoded(RawPath, Enc::Path)) {
        try {
            if (unescape(RawPath, Enc::Path) == Path) return RawPath;
        } catch (const Fail&) {
        }
    }
    if (Path == "*") return "*";
    return escape(Path, Enc::Path);
}

std::string Url::String() const {
    std::string buf;
    if (!Scheme.empty()) buf += Scheme + ":";
    if (!Opaque.empty()) {
        buf += Opaque;
    } else {
        if (!Scheme.empty() || !Host.empty() || User) {
            if (!Host.empty() || !Path.empty() || User) buf += "//";
            if (User) buf += User->String() + "@";
            if (!Host.empty()) buf += escape(Host, Enc::Host);
        }
        std::string path = EscapedPath();
        // Keeps a relative path from running into the host: host "h" and path "a" give "//h/a".
        if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
        if (buf.empty()) {
            // A colon in the first segment would read back as a scheme.
            auto colon = path.find(':');
            if (colon != std::string::npos && path.substr(0, colon).find('/') == std::string::npos) buf += "./";
        }
        buf += path;
    }
    if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
    if (!Fragment.empty()) buf += "#" + escape(Fragment, Enc::Fragment);
    return buf;
}

std::string Url::Hostname() const {
    auto colon = Host.find(':');
    if (colon == std::string::npos) return Host;
    // Brackets are looked at before the cut at the first colon, which may lie inside the address:
    // "[::1]:80" gives "::1".
    if (auto i = Host.find(']'); i != std::string::npos) {
        std::string h = Host.substr(0, i);
        return !h.empty() && h[0] == '[' ? h.substr(1) : h;
    }
    return Host.substr(0, colon);
}

std::string Url::Port() const {
    auto colon = Host.find(':');
    if (colon == std::string::npos) return "";
    // "[::1]:80" gives "80"; with a bracket but no "]:" the colons belong to the address and there
    // is no port.
    if (auto i = Host.find("]:"); i != std::string::npos) return Host.substr(i + 2);
    if (Host.find(']') != std::string::npos) return "";
    return Host.substr(colon + 1);
}

std::string Url::RequestURI() const {
    std::string result = Opaque;
    if (result.empty()) {
        result = EscapedPath();
        if (result.empty()) result = "/";
    } else if (result.rfind("//", 0) == 0) {
        result = Scheme + ":" + result;
    }
    if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
    return result;
}

std::string QueryUnescape(const std::string& s) {
    try {
        return unescape(s, Enc::QueryComponent);
    } catch (const Fail& f) {
        throw UrlError(f.msg);
    }
}
std::string QueryEscape(const std::string& s) { return escape(s, Enc::QueryComponent); }
std::string PathEscape(const std::string& s) { return escape(s, Enc::PathSegment); }

}  // namespace tq::util
