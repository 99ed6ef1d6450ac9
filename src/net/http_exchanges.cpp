#include "net/http_exchanges.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tq::net {

namespace detail {

struct HttpExchange {
    HttpClient client;
    HttpRequest req;
    HttpExchanges::Sink sink;  // null: the body is kept in `body`
    std::string body;
    CURL* h = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};
    HttpResponse res;
    bool again = false;  // sent once more, on a new connection
    bool inMulti = false;
    std::optional<CURLcode> result;

    void addHeader(const std::string& line) {
        if (curl_slist* n = curl_slist_append(headers, line.c_str())) headers = n;
    }
    // 'Post "<url>": <why>', as peers' clients word request failures.
    [[noreturn]] void fail(const char* why) const;
};

}  // namespace detail

namespace {

using detail::HttpExchange;

constexpr int kLongestWaitMs = 1000;  // the multi handle's timers bound every wait

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t onBody(char* p, size_t size, size_t n, void* user) {
    auto* x = static_cast<HttpExchange*>(user);
    std::string_view piece(p, size * n);
    if (!x->sink) {
        x->body.append(piece);
        return piece.size();
    }
    return x->sink(piece) ? piece.size() : 0;
}

// Collects the fields of the last answer: a status line starts a new set.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
    std::string_view line(p, size * n);
    Header& h = static_cast<HttpExchange*>(user)->res.Header;
    if (line.starts_with("HTTP/")) {
        h = Header();
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return std::string(s);
    };
    h.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return size * n;
}

// "POST" -> "Post", the operation name peers put in front of request failures.
std::string opName(const std::string& method) {
    std::string op = method;
    for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
    return op;
}

void setMethodAndBody(HttpExchange& x) {
    const HttpRequest& req = x.req;
    if (req.Method == "GET" && req.Body.empty()) {
        curl_easy_setopt(x.h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (req.Method == "HEAD") {
        curl_easy_setopt(x.h, CURLOPT_NOBODY, 1L);
        return;
    }
    curl_easy_setopt(x.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(x.h, CURLOPT_POSTFIELDS, req.Body.data());
    if (req.Method != "POST") curl_easy_setopt(x.h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    // libcurl would add a form content type and an Expect field of its own.
    if (!req.Header.has("Content-Type")) x.addHeader("Content-Type:");
    x.addHeader("Expect:");
}

void setTransport(HttpExchange& x) {
    const HttpClient& c = x.client;
    CURL* h = x.h;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (c.KeepConnection) {
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, KEPT_IDLE_SECONDS);
    } else {
        // Takes nothing that another request left, neither a connection nor
        // a name resolved, and leaves its connection to nobody.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    }
    const char* schemes = c.HttpsOnly ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The same trust overrides the platform's TLS library reads.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
    // An empty proxy text turns off every proxy, the environment's included.
    const std::string proxy = c.Proxy.String();
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (c.Timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.Timeout.count()));
    if (c.ConnectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.ConnectTimeout.count()));
    if (c.StallTimeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(c.StallTimeout.count() / 1000)));
    }
}

void setRequest(HttpExchange& x) {
    curl_easy_setopt(x.h, CURLOPT_PRIVATE, &x);
    curl_easy_setopt(x.h, CURLOPT_URL, x.req.URL.c_str());
    curl_easy_setopt(x.h, CURLOPT_ERRORBUFFER, x.errbuf);
    curl_easy_setopt(x.h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(x.h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(x.h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(x.h, CURLOPT_HEADERDATA, &x);
    setTransport(x);
    setMethodAndBody(x);
    for (const auto& [name, value] : x.req.Header.fields())
        x.addHeader(value.empty() ? name + ";" : name + ": " + value);
    curl_easy_setopt(x.h, CURLOPT_HTTPHEADER, x.headers);
}

// A failure that came before any byte of an answer: the server closed or
// reset the connection under the request, or never took it.
bool unanswered(CURL* h, CURLcode rc) {
    if (rc != CURLE_GOT_NOTHING && rc != CURLE_RECV_ERROR && rc != CURLE_SEND_ERROR) return false;
    long headerBytes = 0;
    return curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerBytes) == CURLE_OK && headerBytes == 0;
}

HttpExchange* exchangeOf(CURL* h) {
    char* x = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, &x);
    return reinterpret_cast<HttpExchange*>(x);
}

// Whatever has arrived is acknowledged now, and acknowledgements go out as
// the answer is read until this side sends again. A kept connection has
// left the kernel's quick acknowledgements of a new one behind, so a service
// that writes an answer in two sends, with Nagle's algorithm on its side,
// held the second until our delayed ACK of the first went out, some 40 ms
// per question. Done once the request is out and after every read.
void ackWhatArrived(curl_socket_t fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

void detail::HttpExchange::fail(const char* why) const {
    throw HttpError(opName(req.Method) + " \"" + RedactedURL(req.URL) + "\": " + why);
}

HttpExchanges::HttpExchanges() {
    globalInit();
    multi_ = TakeKeptMulti();
    if (!multi_->m) return;
    curl_multi_setopt(multi_->m, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_->m, CURLMOPT_SOCKETDATA, this);
}

HttpExchanges::~HttpExchanges() {
    const bool waiting =
        std::any_of(exchanges_.begin(), exchanges_.end(), [](const auto& x) { return x->inMulti; });
    if (waiting) step(false);
    for (auto& x : exchanges_) {
        if (x->inMulti) curl_multi_remove_handle(multi_->m, x->h);
        curl_slist_free_all(x->headers);
        if (!x->h) continue;
        curl_easy_reset(x->h);
        multi_->easies.push_back(x->h);
    }
    if (!multi_->m) return;
    // The handle outlives this object: nothing may call back into it.
    curl_multi_setopt(multi_->m, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_->m, CURLMOPT_SOCKETDATA, nullptr);
    GiveKeptMulti(std::move(multi_));
}

size_t HttpExchanges::Send(const HttpClient& client, HttpRequest req, Sink sink) {
    auto owned = std::make_unique<HttpExchange>();
    HttpExchange& x = *owned;
    x.client = client;
    x.req = std::move(req);
    x.sink = std::move(sink);
    exchanges_.push_back(std::move(owned));
    if (!multi_->m) return exchanges_.size() - 1;
    if (!multi_->easies.empty()) {
        x.h = multi_->easies.back();
        multi_->easies.pop_back();
    } else {
        x.h = curl_easy_init();
    }
    if (!x.h) return exchanges_.size() - 1;
    setRequest(x);
    x.inMulti = curl_multi_add_handle(multi_->m, x.h) == CURLM_OK;
    fireTimer();  // the request goes out now
    return exchanges_.size() - 1;
}

HttpResponse HttpExchanges::Answer(size_t i) {
    HttpExchange& x = *exchanges_.at(i);
    if (!x.h || (!x.inMulti && !x.result)) x.fail("cannot make a request handle");
    fileCompleted();  // it may have ended in an earlier call already
    while (!x.result) step(true);
    if (*x.result != CURLE_OK) x.fail(x.errbuf[0] ? x.errbuf : curl_easy_strerror(*x.result));
    long code = 0;
    curl_easy_getinfo(x.h, CURLINFO_RESPONSE_CODE, &code);
    HttpResponse res = std::move(x.res);
    res.StatusCode = static_cast<int>(code);
    res.Body = std::move(x.body);
    return res;
}

int HttpExchanges::onSocket(CURL* h, curl_socket_t fd, int what, void* self, void*) {
    auto& watched = static_cast<HttpExchanges*>(self)->watched_;
    auto it = std::find_if(watched.begin(), watched.end(), [&](const Watched& w) { return w.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
        if (it != watched.end()) watched.erase(it);
        return 0;
    }
    const short events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    const HttpExchange* x = exchangeOf(h);
    const bool quickAck = x && x->client.KeepConnection;
    if (it == watched.end()) watched.push_back({fd, events, quickAck});
    else *it = {fd, events, quickAck};
    // Waiting for the answer: the request is out.
    if (quickAck && (what & CURL_POLL_IN)) ackWhatArrived(fd);
    return 0;
}

long HttpExchanges::timerLeft() const {
    long ms = -1;
    curl_multi_timeout(multi_->m, &ms);
    return ms;
}

void HttpExchanges::fireTimer() {
    if (timerLeft() != 0) return;
    int running = 0;
    curl_multi_socket_action(multi_->m, CURL_SOCKET_TIMEOUT, 0, &running);
}

void HttpExchanges::step(bool wait) {
    int timeout = 0;
    if (wait) {
        const long left = timerLeft();
        timeout = left < 0 ? kLongestWaitMs : static_cast<int>(std::min<long>(left, kLongestWaitMs));
    }
    // Copied: the multi handle changes what it watches as it works.
    const std::vector<Watched> now = watched_;
    std::vector<pollfd> fds;
    fds.reserve(now.size());
    for (const auto& w : now) fds.push_back({w.fd, w.events, 0});
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        const short got = fds[i].revents;
        if (!got) continue;
        const int bits = ((got & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) | ((got & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                         ((got & (POLLERR | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
        int running = 0;
        curl_multi_socket_action(multi_->m, fds[i].fd, bits, &running);
        if (now[i].quickAck && (got & POLLIN)) ackWhatArrived(fds[i].fd);
    }
    fireTimer();
    fileCompleted();
}

void HttpExchanges::fileCompleted() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_->m, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        HttpExchange* x = exchangeOf(h);
        curl_multi_remove_handle(multi_->m, h);
        x->inMulti = false;
        // A request that keeps connections and got no answer is sent once
        // more, on a new connection: such requests are safe to repeat.
        if (rc != CURLE_OK && x->client.KeepConnection && !x->again && unanswered(h, rc)) {
            x->again = true;
            x->res = HttpResponse();
            x->errbuf[0] = '\0';
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            x->inMulti = curl_multi_add_handle(multi_->m, h) == CURLM_OK;
            if (x->inMulti) continue;
        }
        x->result = rc;
    }
}

}  // namespace tq::net
