// Requests in flight together on one libcurl multi handle, driven by the
// calling thread only while it waits for one of their answers: each goes on
// a connection of its own, so a server answers them at once, and no other
// thread is woken for them. Kept requests (HttpClient::KeepConnection) find
// the connections that earlier ones left (net/http_kept). One thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/http_kept.h"

namespace tq::net {

namespace detail {
struct HttpExchange;
}

class HttpExchanges {
public:
    using Sink = std::function<bool(std::string_view)>;

    HttpExchanges();
    // A request still unanswered is dropped, its connection closed; one whose
    // answer has arrived meanwhile is read first, so its connection stays.
    ~HttpExchanges();
    HttpExchanges(const HttpExchanges&) = delete;
    HttpExchanges& operator=(const HttpExchanges&) = delete;

    // Sends `req` as `client` says; the number of its answer. The body goes
    // to `sink` piece by piece when one is given (see HttpClient::Do).
    size_t Send(const HttpClient& client, HttpRequest req, Sink sink = nullptr);
    // The answer to request `i`, once, as HttpClient::Do gives it: the body
    // kept unless a sink took it. Throws HttpError.
    HttpResponse Answer(size_t i);

private:
    struct Watched {
        curl_socket_t fd;
        short events;
        bool quickAck;
    };
    static int onSocket(CURL* h, curl_socket_t fd, int what, void* self, void*);
    // Waits for what the multi handle waits for (at most until its next
    // timer when `wait`, not at all otherwise), lets it work, and files the
    // answers that are complete.
    void step(bool wait);
    // Milliseconds until the multi handle's next timer, -1 for none.
    long timerLeft() const;
    // Lets the multi handle do what is due by its timers.
    void fireTimer();
    void fileCompleted();

    std::unique_ptr<KeptMulti> multi_;
    std::vector<std::unique_ptr<detail::HttpExchange>> exchanges_;
    std::vector<Watched> watched_;
};

}  // namespace tq::net
