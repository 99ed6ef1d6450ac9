#include "util/url.h"

#include <gtest/gtest.h>

namespace tq::util {
namespace {

Userinfo user(std::string name) { return Userinfo{std::move(name), "", false}; }
Userinfo user(std::string name, std::string pass) { return Userinfo{std::move(name), std::move(pass), true}; }

struct ParseCase {
    std::string raw;
    Url want;
    std::string text;  // String() of the parsed value
};

// Results as Go's net/url gives them.
TEST(Url, ParsesAndPrintsLikeGo) {
    const ParseCase cases[] = {
        {"http://user:pass@host.com:8080/p/a/t/h?query=string#hash",
         {"http", "", user("user", "pass"), "host.com:8080", "/p/a/t/h", "", false, "query=string", "hash"},
         "http://user:pass@host.com:8080/p/a/t/h?query=string#hash"},
        {"http://h/a%2Fb", {"http", "", {}, "h", "/a/b", "/a%2Fb", false, "", ""}, "http://h/a%2Fb"},
        {"mailto:x@y.com", {"mailto", "x@y.com", {}, "", "", "", false, "", ""}, "mailto:x@y.com"},
        {"http://[::1]:8080/x", {"http", "", {}, "[::1]:8080", "/x", "", false, "", ""}, "http://[::1]:8080/x"},
        {"http://h/?", {"http", "", {}, "h", "/", "", true, "", ""}, "http://h/?"},
        {"http://h/p#frag%20x", {"http", "", {}, "h", "/p", "", false, "", "frag x"}, "http://h/p#frag%20x"},
        {"wss://gw.example.com:8989", {"wss", "", {}, "gw.example.com:8989", "", "", false, "", ""},
         "wss://gw.example.com:8989"},
        {"HTTP://H/x", {"http", "", {}, "H", "/x", "", false, "", ""}, "http://H/x"},
        {"/rel/path?x=1", {"", "", {}, "", "/rel/path", "", false, "x=1", ""}, "/rel/path?x=1"},
        {"http://h/a b", {"http", "", {}, "h", "/a b", "/a b", false, "", ""}, "http://h/a%20b"},
        {"http://us%40er@h/", {"http", "", user("us@er"), "h", "/", "", false, "", ""}, "http://us%40er@h/"},
        {"http://user:@h", {"http", "", user("user", ""), "h", "", "", false, "", ""}, "http://user:@h"},
        {"http://h/x?a=1?b", {"http", "", {}, "h", "/x", "", false, "a=1?b", ""}, "http://h/x?a=1?b"},
        {"http://h/p?q#", {"http", "", {}, "h", "/p", "", false, "q", ""}, "http://h/p?q"},
        {"//h/p", {"", "", {}, "h", "/p", "", false, "", ""}, "//h/p"},
        {"a:b/c", {"a", "b/c", {}, "", "", "", false, "", ""}, "a:b/c"},
        {"http://[fe80::1%25en0]:8080/", {"http", "", {}, "[fe80::1%en0]:8080", "/", "", false, "", ""},
         "http://[fe80::1%25en0]:8080/"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Url u = Url::Parse(c.raw);
        EXPECT_EQ(u, c.want);
        EXPECT_EQ(u.String(), c.text);
    }
}

TEST(Url, ParseFailuresReadLikeGo) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:port", R"(parse "http://h:port": invalid port ":port" after host)"},
        {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
        {":foo", R"(parse ":foo": missing protocol scheme)"},
        {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
        {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
        {"http://h/#%x", R"(parse "http://h/#%x": invalid URL escape "%x")"},
    };
    for (const auto& [raw, text] : cases) {
        SCOPED_TRACE(raw);
        try {
            Url::Parse(raw);
            ADD_FAILURE() << "parsed";
        } catch (const UrlError& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST(Url, HostnameAndPort) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"h:80", "h", "80"}, {"h", "h", ""}, {"[::1]:8080", "::1", "8080"}, {"[::1]", "::1", ""}, {"", "", ""},
    };
    for (const auto& [host, name, port] : cases) {
        Url u;
        u.Host = host;
        EXPECT_EQ(u.Hostname(), name) << host;
        EXPECT_EQ(u.Port(), port) << host;
    }
}

TEST(Url, BuiltValuesPrintAsGoDoes) {
    Url u;
    u.Scheme = "http";
    u.Host = "h";
    u.Path = "x y";  // no leading slash with a host: one is added
    EXPECT_EQ(u.String(), "http://h/x%20y");
    Url rel;
    rel.Path = "a:b";  // would read back as a scheme
    EXPECT_EQ(rel.String(), "./a:b");
    EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
    EXPECT_EQ(QueryUnescape("a+b%26c"), "a b&c");
    EXPECT_EQ(PathEscape("a/b c"), "a%2Fb%20c");
}

}  // namespace
}  // namespace tq::util
