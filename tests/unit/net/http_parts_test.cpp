/*
 * Checks the pieces of an HTTP message without opening a connection: values and escaping, request
 * credentials and cookies, response cookies and redirects, and base64. Requests are filled in
 * field by field and then queried, while responses come from a writer built on two null pointers
 * whose status and headers are read back. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "util/base64_codec.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/url_values.h"

namespace tq::net {
namespace {

TEST(Values, ParseQueryKeepsOrderAndRepeats) {
    bool ok = false;
    // A literal plus decodes to a space but "%2b" to a plus, so "x+y" gives "x y" and "%41%2b"
    // gives "A+". The empty piece between the two ampersands is skipped without counting as an
    // error.
    Values v = parseQuery("b=2&a=1&b=x+y&c=%41%2b&&novalue&=empty", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v.get("a"), "1");
    EXPECT_EQ(v.all("b"), (std::vector<std::string>{"2", "x y"}));
    EXPECT_EQ(v.get("c"), "A+");
    EXPECT_TRUE(v.has("novalue"));
    EXPECT_EQ(v.get(""), "empty");
    EXPECT_EQ(v.get("missing"), "");

    // A bad pair is dropped and parsing goes on: "a" is lost to its escape and "c" to the
    // semicolon, yet "b" survives. The flag was true after the first call, so the false seen below
    // comes from this one.
    Values bad = parseQuery("a=%zz&b=1&c;d=2", &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(bad.has("a"));
    EXPECT_EQ(bad.get("b"), "1");
    EXPECT_FALSE(bad.has("c"));
}

TEST(Values, EncodeSortsKeysAndEscapes) {
    Values v;
    v.add("scope", "app.auth");
    v.add("redirect_uri", "http://h:1/p?q=1");
    v.add("client_id", "a b");
    v.add("login_hint", "{\"origin\":\"tq-config\"}");
    EXPECT_EQ(v.encode(),
              "client_id=a+b&login_hint=%7B%22origin%22%3A%22tq-config%22%7D&redirect_uri=http%3A%2F%2Fh%3A1%2Fp%3Fq%3D1"
              "&scope=app.auth");
    // pathEscape treats its input as one segment and escapes the slash; escapeUrlPath keeps
    // slashes as separators but must escape "?", which would otherwise start the query.
    EXPECT_EQ(pathEscape("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(escapeUrlPath("/a b/c@d"), "/a%20b/c@d");
    EXPECT_EQ(escapeUrlPath("/x!(y)?$&+,;=:"), "/x%21%28y%29%3F$&+,;=:");
    EXPECT_EQ(unescape("%", false), std::nullopt);
    EXPECT_EQ(unescape("a%2", false), std::nullopt);
    // With the flag false a plus stays a plus, and only percent escapes are decoded.
    EXPECT_EQ(unescape("a+b%20", false), "a+b ");
}

TEST(Request, FormTakesBodyBeforeQueryOnlyForUrlencodedBodies) {
    struct Case {
        std::string method, contentType, body;
        // Values in the order form() must give them: body first, so a lookup of a single value
        // finds the body's before the query's.
        std::vector<std::string> wantA;
    };
    const Case cases[] = {
        {"POST", "application/x-www-form-urlencoded", "a=body", {"body", "query"}},
        {"PUT", "application/x-www-form-urlencoded; charset=utf-8", "a=body", {"body", "query"}},
        {"POST", "application/json", "a=body", {"query"}},
        {"GET", "application/x-www-form-urlencoded", "a=body", {"query"}},
    };
    for (const auto& tc : cases) {
        Request r;
        r.method = tc.method;
        r.header.add("content-type", tc.contentType);
        r.body = tc.body;
        r.rawQuery = "a=query";
        EXPECT_EQ(r.form().all("a"), tc.wantA) << tc.method << " " << tc.contentType;
    }
}

TEST(Request, BasicCredentials) {
    struct Case {
        std::string header;
        std::optional<std::pair<std::string, std::string>> want;
    };
    // The user name ends at the first colon, so "pa:ss" survives as a password. The scheme matches
    // in any case, and an empty password differs from a missing colon, which yields nothing.
    const Case cases[] = {
        {basicAuthValue("user", "pa:ss"), std::pair{"user", "pa:ss"}},
        {"basic " + util::base64Encode("u:"), std::pair{"u", ""}},
        {"Basic " + util::base64Encode("nocolon"), std::nullopt},
        {"Basic !!!", std::nullopt},
        {"Bearer " + util::base64Encode("u:p"), std::nullopt},
        {"Basic dTpwMQ", std::nullopt},  // unpadded
        {"", std::nullopt},
    };
    for (const auto& tc : cases) {
        Request r;
        // The empty row stands for a request with no Authorization header, not for one with an
        // empty value.
        if (!tc.header.empty()) r.header.add("Authorization", tc.header);
        auto got = r.basicAuth();
        // Must be an ASSERT: if only one side held a value, the lines below would read through an
        // empty optional.
        ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.header;
        if (got) {
            EXPECT_EQ(got->user, tc.want->first);
            EXPECT_EQ(got->password, tc.want->second);
        }
    }
}

TEST(Request, CookiesAndHeadersIgnoreCase) {
    Request r;
    r.header.add("cookie", "a=1; tq-config=\"tok en\"; bad name=x");
    r.header.add("COOKIE", "b=2");
    EXPECT_EQ(r.cookie("tq-config")->value, "tok en");
    EXPECT_EQ(r.cookie("b")->value, "2");
    EXPECT_FALSE(r.cookie("bad name"));
    // Three cookies from two headers: "a", "tq-config" and "b". The name with a space in it is
    // dropped without spoiling its neighbours.
    EXPECT_EQ(r.cookies().size(), 3u);
    r.header.add("Authorization", "one");
    r.header.add("authorization", "two");
    EXPECT_EQ(r.header.values("AUTHORIZATION"), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(r.header.hasToken("Connection", "x") == false);
    r.header.add("Connection", "keep-alive, Upgrade");
    EXPECT_TRUE(r.header.hasToken("connection", "upgrade"));
}

TEST(Response, CookieTextAndRedirectTargets) {
    // A Max-Age field of 0 leaves the attribute out, while the -1 further down is written as
    // "Max-Age=0".
    Cookie c{"tq-config", "abc.def", "", "", std::chrono::system_clock::from_time_t(1767225600), 0, false, false};
    EXPECT_EQ(cookieText(c), "tq-config=abc.def; Expires=Thu, 01 Jan 2026 00:00:00 GMT");
    Cookie full{"n", "v w", "/", "example.org", std::nullopt, -1, true, true};
    EXPECT_EQ(cookieText(full), "n=\"v w\"; Path=/; Domain=example.org; Max-Age=0; HttpOnly; Secure");

    const std::pair<std::string, std::string> cases[] = {
        {"https://h/x?y=1", "https://h/x?y=1"},
        {"/abs/../b?q=1", "/b?q=1"},
        {"next", "/dir/next"},
        {"../up/", "/up/"},
    };
    for (const auto& [target, want] : cases) {
        Request r;
        r.method = "GET";
        // Relative targets resolve against the folder of this path: "next" becomes "/dir/next" and
        // "../up/" becomes "/up/".
        r.path = "/dir/page";
        ResponseWriter w(nullptr, nullptr);
        redirect(w, r, target, 301);
        EXPECT_EQ(w.status(), 301);
        EXPECT_EQ(w.header().get("Location"), want) << target;
    }
}

TEST(Base64, StrictStandardAlphabet) {
    // Lengths 0 to 4 cover each padding case: one byte left over takes two "=", two take one, none
    // takes none. The last string is given its length because it starts with a NUL.
    for (const std::string& s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                 std::string("foob"), std::string("\0\xff\x10", 3)})
        EXPECT_EQ(util::base64Decode(util::base64Encode(s)), s);
    for (const char* bad : {"Zm9", "Zm9v=", "Zm=v", "Zm9-", "Zh=="})  // "Zh==" has stray low bits
        EXPECT_EQ(util::base64Decode(bad), std::nullopt) << bad;
    // Line breaks are the exception to the strictness: they are skipped.
    EXPECT_EQ(util::base64Decode("Zm9v\r\nYmFy"), "foobar");
}

}  // namespace
}  // namespace tq::net
