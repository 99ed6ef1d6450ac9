// HttpServer: HTTP/1.1 over a Listener, each connection served by a task of
// the server's own task group (the one that accepted it, while the accepting
// goes on on a new task), keep-alive, a handler per request (a route
// table, by default the process-wide ServeMux, or one handler). start(),
// stop() and port() may be called from any thread.
//
// The front door is bounded: a connection must send each whole request
// (header, and body where its route takes one) within the read time-out;
// connections the server is serving (accepted and not taken over by a
// handler) are capped per process and per source address, and one beyond
// a cap is closed at once; a request's body is read only up to what its
// route takes. Once a handler hijacks a connection no time-out applies.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "net/file_server.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/listener.h"
#include "net/reverse_proxy.h"
#include "net/serve_mux.h"
#include "util/build_settings.h"

namespace tq::net {

struct HttpServerOptions {
    // Zero: no limit. The read time-out covers one request (header and
    // body) and the idle wait before it; the write time-out one answer.
    std::chrono::milliseconds readTimeout = util::HeaderTimeout();
    std::chrono::milliseconds writeTimeout{0};
    size_t maxHeaderBytes = 1 << 20;
    // Body limit of a server with a single handler; a route table gives
    // each route's own.
    size_t maxBodyBytes = kDefaultBodyLimit;
    // Connections served and not yet taken over by a handler, at most (per
    // process and per source address); zero: no cap.
    size_t maxPending = util::MaxPendingConns();
    size_t maxPendingPerSource = util::MaxPendingPerSource();
    std::shared_ptr<TlsContext> tls;  // null: plain HTTP
};

// The largest body the request's route takes, told by the header alone.
using BodyLimit = std::function<size_t(const Request&)>;

class HttpServer {
public:
    // Every request to `handler`, bodies up to options.maxBodyBytes. A null
    // handler: the process-wide ServeMux with its routes' body limits.
    explicit HttpServer(Handler handler = nullptr, HttpServerOptions options = {});
    // The routes of `routes`, with their body limits.
    HttpServer(std::shared_ptr<const ServeMux> routes, HttpServerOptions options = {});
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (empty host: every address). Throws NetError on failure.
    void listen(const std::string& host, const std::string& port);
    // Accepts (on tasks of the server) until stop(), the calling thread
    // waiting; throws NetError when accepting fails for good.
    void serve();
    // listen(), then the accepting on tasks of the server, without waiting.
    void start(const std::string& host, const std::string& port);
    // Closes the listener and every connection not taken over by a handler,
    // then waits up to `bound` for the accepting and the tasks of those
    // connections to end; returns whether they did. A hijacked connection
    // belongs to whoever took it: its task (the handler still running on it)
    // is not waited for, since it may live as long as its tunnel; closing it
    // is the taker's business. Idempotent.
    bool stop(std::chrono::milliseconds bound = std::chrono::seconds(5));
    std::string port() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Listens on `addr` ("host:port", ":port" for every address) and serves
// until the process ends, on the calling thread. Throws NetError when
// listening or accepting fails.
void listenAndServe(const std::string& addr, Handler handler = nullptr, HttpServerOptions options = {});

// Serves requests on one connection until it closes or must close, then
// closes it (unless a handler hijacked it; `onHijack` is told then). A
// request's body is read only up to `bodyLimit` of it (empty: the options'
// maxBodyBytes). Used by HttpServer for each connection; exposed for tests
// and fuzzing.
void serveConn(const ConnPtr& conn, const Handler& handler, const HttpServerOptions& options,
               std::function<void()> onHijack = {}, const BodyLimit& bodyLimit = {});

}  // namespace tq::net
