/*
 * Runs blocking HTTP exchanges on libcurl easy handles and turns transport failures into
 * HttpError. The plain Do wraps the Do that takes a sink. That one makes an Easy, points curl's
 * callbacks at a Sinks record, applies the client's limits and the request's method, body and
 * fields, and performs the transfer. Body pieces go straight to the sink while the answer's fields
 * gather in the response. Extra header lines must all be on the Easy's list before curl is given
 * it. An error status such as 404 is an ordinary result.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "net/http_kept.h"

namespace tq::net {

namespace {

constexpr auto kDefaultServiceTimeout = std::chrono::seconds(30);

// libcurl's global setup must be done before handles are used; call_once makes concurrent first
// callers wait for it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns what one attempt needs. With a kept handle, h only borrows the handle inside it, so the
// destructor cleans up h itself only when kept is null. kept is declared first because h's
// initialiser reads it.
struct Easy {
    explicit Easy(bool keep)
        : kept(keep ? TakeKeptHandle() : nullptr), h(kept ? kept->h : curl_easy_init()) {}
    std::unique_ptr<KeptHandle> kept;  // null: the request keeps nothing
    CURL* h;
    curl_slist* headers = nullptr;
    bool complete = false;  // the exchange ended well: a kept handle may serve again
    ~Easy() {
        if (kept) {
            if (complete) GiveKeptHandle(std::move(kept));
        } else if (h) {
            curl_easy_cleanup(h);
        }
        curl_slist_free_all(headers);
    }
    void addHeader(const std::string& line) {
        // curl_slist_append returns null when it fails and leaves the old list intact, so headers
        // changes only on success.
        if (curl_slist* n = curl_slist_append(headers, line.c_str())) headers = n;
    }
};

struct Sinks {
    const std::function<bool(std::string_view)>* body;
    Header* header;
};

// Returning fewer bytes than were given makes curl stop with a write error, which is how a sink
// that answers false ends the exchange.
size_t onBody(char* p, size_t size, size_t n, void* user) {
    return (*static_cast<Sinks*>(user)->body)(std::string_view(p, size * n)) ? size * n : 0;
}

// Collects the fields of the last answer: a status line starts a new set.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
    std::string_view line(p, size * n);
    auto* h = static_cast<Sinks*>(user)->header;
    // After a redirect, the Location of the 302 must not remain beside the fields of the 200 that
    // follows.
    if (line.starts_with("HTTP/")) {
        *h = Header();
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return std::string(s);
    };
    h->add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return size * n;
}

// "POST" -> "Post", the operation name peers put in front of request failures.
std::string opName(const std::string& method) {
    std::string op = method;
    for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
    return op;
}

// A GET with a body falls through to the POST options and gets its own name back through
// CUSTOMREQUEST; a HEAD request's body is dropped.
void setMethodAndBody(Easy& e, const HttpRequest& req) {
    if (req.Method == "GET" && req.Body.empty()) {
        curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (req.Method == "HEAD") {
        curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
        return;
    }
    // The explicit size lets the body hold zero bytes. curl does not copy POSTFIELDS data, so req
    // must stay alive and unchanged until the transfer ends.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.Body.data());
    if (req.Method != "POST") curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    // libcurl would add a form content type and an Expect field of its own.
    if (!req.Header.has("Content-Type")) e.addHeader("Content-Type:");
    e.addHeader("Expect:");
}

void setTransport(Easy& e, const HttpClient& c) {
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    if (e.kept) SetKeepOptions(*e.kept);
    const char* schemes = c.HttpsOnly ? "https" : "http,https";
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The same trust overrides the platform's TLS library reads.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e.h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e.h, CURLOPT_CAPATH, d);
    // An empty proxy text turns off every proxy, the environment's included.
    const std::string proxy = c.Proxy.String();
    curl_easy_setopt(e.h, CURLOPT_PROXY, proxy.c_str());
    // The empty list overrides the environment's no_proxy, so every host goes through the
    // configured proxy.
    if (!proxy.empty()) curl_easy_setopt(e.h, CURLOPT_NOPROXY, "");
    if (c.Timeout.count() > 0) curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.Timeout.count()));
    if (c.ConnectTimeout.count() > 0)
        curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.ConnectTimeout.count()));
    if (c.StallTimeout.count() > 0) {
        curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // curl counts whole seconds here and takes 0 as no limit: 2500 ms becomes 2 s, and 400 ms
        // is raised from 0 to 1 s.
        curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(c.StallTimeout.count() / 1000)));
    }
}

}  // namespace

std::string RedactedURL(const std::string& url) {
    try {
        util::Url u = util::Url::Parse(url);
        std::string text = u.String();
        if (!u.User || !u.User->PasswordSet) return text;
        // Rendered from the parsed parts, as the text was, so that find can match it: "user:pw@"
        // becomes "user:***@".
        const std::string userinfo = u.User->String() + "@";
        if (auto at = text.find(userinfo); at != std::string::npos)
            text.replace(at, userinfo.size(), util::Userinfo{u.User->Username, "", false}.String() + ":***@");
        return text;
    } catch (const util::UrlError&) {
        return url;
    }
}

HttpRequest NewRequest(const std::string& method, const std::string& url, std::string body) {
    HttpRequest r;
    r.Method = method.empty() ? "GET" : method;
    // Sent in its normalised form, as peers' clients do.
    r.URL = util::Url::Parse(url).String();
    r.Body = std::move(body);
    return r;
}

HttpResponse HttpClient::Do(const HttpRequest& req) const {
    std::string body;
    HttpResponse res = Do(req, [&](std::string_view piece) {
        body.append(piece);
        return true;
    });
    res.Body = std::move(body);
    return res;
}

namespace {

// A failure that came before any byte of an answer: the server closed or
// reset the connection under the request, or never took it.
bool unanswered(CURL* h, CURLcode rc) {
    if (rc != CURLE_GOT_NOTHING && rc != CURLE_RECV_ERROR && rc != CURLE_SEND_ERROR) return false;
    long headerBytes = 0;
    // The size counts the header bytes of every answer in the exchange, so a failure after a
    // redirect has been received is not repeated.
    return curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerBytes) == CURLE_OK && headerBytes == 0;
}

}  // namespace

HttpResponse HttpClient::Do(const HttpRequest& req, const std::function<bool(std::string_view)>& sink) const {
    globalInit();
    const std::string failPrefix = opName(req.Method) + " \"" + RedactedURL(req.URL) + "\": ";
    // A request that keeps connections and got no answer is sent once more,
    // on a new connection: such requests are safe to repeat.
    for (bool again = false;; again = true) {
        Easy e(KeepConnection);
        if (!e.h) throw HttpError(failPrefix + "cannot make a request handle");
        HttpResponse res;
        Sinks sinks{&sink, &res.Header};
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(e.h, CURLOPT_URL, req.URL.c_str());
        curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sinks);
        curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &sinks);
        setTransport(e, *this);
        if (again) curl_easy_setopt(e.h, CURLOPT_FRESH_CONNECT, 1L);
        setMethodAndBody(e, req);
        // curl reads "name:" as an order to leave the field out and "name;" as a field with an
        // empty value, hence the semicolon.
        for (const auto& [name, value] : req.Header.fields())
            e.addHeader(value.empty() ? name + ";" : name + ": " + value);
        curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
        CURLcode rc = curl_easy_perform(e.h);
        if (rc != CURLE_OK) {
            // Destroys this Easy with complete still false, so the next pass starts with another.
            // The sink cannot see a body piece twice, because unanswered requires that not even a
            // header byte came.
            if (KeepConnection && !again && unanswered(e.h, rc)) continue;
            throw HttpError(failPrefix + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
        }
        long code = 0;
        curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
        res.StatusCode = static_cast<int>(code);
        e.complete = true;
        return res;
    }
}

std::chrono::milliseconds ServiceTimeout() {
    const char* v = std::getenv("TQ_SERVICE_TIMEOUT");
    if (!v || !*v) return kDefaultServiceTimeout;
    char* end = nullptr;
    double secs = std::strtod(v, &end);
    // The whole text must be a number: "2.5" gives 2500 ms, while "10s" stops at the s and falls
    // back to 30 s. Written as !(secs > 0), the test also refuses NaN.
    if (end == v || *end != '\0' || !(secs > 0) || secs > 86400) return kDefaultServiceTimeout;
    return std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

HttpClient BoundedClient(const util::Url& proxy) {
    HttpClient c;
    c.Proxy = proxy;
    c.ConnectTimeout = ServiceTimeout();
    c.StallTimeout = ServiceTimeout();
    return c;
}

}  // namespace tq::net
