#include "net/serve_mux.h"

#include <gtest/gtest.h>

namespace tq::net {
namespace {

struct Outcome {
    int status;
    std::string detail;  // the pattern that answered, or the Location of a redirect
};

Outcome dispatch(const ServeMux& mux, const std::string& path, const std::string& query = "") {
    Request r;
    r.method = "GET";
    r.path = r.rawPath = path;
    r.rawQuery = query;
    ResponseWriter w(nullptr, nullptr);
    mux.serve(w, r);
    if (w.status() == 301) return {301, w.header().get("Location")};
    return {w.status(), w.status() == 200 ? w.body() : ""};
}

void addRoutes(ServeMux& mux, std::initializer_list<const char*> patterns) {
    for (const char* p : patterns)
        mux.handle(p, [pat = std::string(p)](ResponseWriter& w, Request&) { w.write(pat); });
}

TEST(ServeMux, MatchingRules) {
    ServeMux mux;
    addRoutes(mux, {"/", "/agent", "/health", "/v1/", "/v1/assets/", "/only/"});
    struct Case {
        std::string path, query;
        Outcome want;
    };
    const Case cases[] = {
        {"/agent", "", {200, "/agent"}},
        {"/agent/x", "", {200, "/"}},  // exact patterns do not cover paths below them
        {"/health", "a=1", {200, "/health"}},
        {"/v1/x/y", "", {200, "/v1/"}},
        {"/v1/assets/app.js", "", {200, "/v1/assets/"}},  // longest pattern wins
        {"/v1/assets", "", {301, "/v1/assets/"}},  // the longer subtree claims its root
        {"/v1", "", {301, "/v1/"}},  // subtree root without its slash
        {"/only", "x=1&y=2", {301, "/only/?x=1&y=2"}},
        {"/v1//x", "", {301, "/v1/x"}},  // unclean paths move to their clean form
        {"/a/../agent", "", {301, "/agent"}},
        {"/v1/./assets/", "", {301, "/v1/assets/"}},
        {"/sp ace", "", {200, "/"}},
        {"/x/../sp ace", "", {301, "/sp%20ace"}},
        {"/nothing", "", {200, "/"}},
    };
    for (const auto& tc : cases) {
        Outcome got = dispatch(mux, tc.path, tc.query);
        EXPECT_EQ(got.status, tc.want.status) << tc.path;
        EXPECT_EQ(got.detail, tc.want.detail) << tc.path;
    }
}

TEST(ServeMux, NoRootPatternAnswers404AndRegistrationIsChecked) {
    ServeMux mux;
    addRoutes(mux, {"/agent"});
    EXPECT_EQ(dispatch(mux, "/other").status, 404);
    EXPECT_EQ(dispatch(mux, "/agent/").status, 404);
    EXPECT_THROW(mux.handle("/agent", [](ResponseWriter&, Request&) {}), std::logic_error);
    EXPECT_THROW(mux.handle("agent", [](ResponseWriter&, Request&) {}), std::invalid_argument);
    EXPECT_THROW(mux.handle("", [](ResponseWriter&, Request&) {}), std::invalid_argument);
}

// The limit is that of the route serve() would dispatch to; where serve()
// answers by itself nothing of a body is wanted.
TEST(ServeMux, BodyLimitFollowsTheDispatch) {
    ServeMux mux;
    auto h = [](ResponseWriter&, Request&) {};
    mux.handle("/agent", h, 0);
    mux.handle("/upload/", h, 1 << 20);
    mux.handle("/form", h);
    mux.handle("/only/", h, 77);
    const std::pair<std::string, size_t> cases[] = {
        {"/agent", 0},
        {"/upload/a/b", 1 << 20},
        {"/form", kDefaultBodyLimit},
        {"/only", 0},           // redirected to "/only/"
        {"/upload/../form", 0},  // redirected to its clean form
        {"/nowhere", 0},        // 404
        {"/only/x", 77},
    };
    for (const auto& [path, want] : cases) {
        Request r;
        r.method = "POST";
        r.path = r.rawPath = path;
        EXPECT_EQ(mux.bodyLimit(r), want) << path;
    }
}

TEST(ServeMux, CleanPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},         {"/", "/"},         {"a/b", "/a/b"},     {"/a/b/", "/a/b/"},
        {"//a//b", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/../a", "/a"},   {"/a/b/../../..", "/"},
        {"/a/b/../", "/a/"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace tq::net
