// HttpServer: HTTP/1.1 over a Listener, one thread per connection,
// keep-alive, a handler per request (the process-wide ServeMux unless given
// another). start()/stop() may be called from any thread; stop() closes the
// listener and every connection not taken over by a handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/file_server.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/listener.h"
#include "net/reverse_proxy.h"
#include "net/serve_mux.h"

namespace tq::net {

struct HttpServerOptions {
    // Zero: no limit. The read time-out covers one request (header and
    // body) and the idle wait before it; the write time-out one answer.
    std::chrono::milliseconds readTimeout{0};
    std::chrono::milliseconds writeTimeout{0};
    size_t maxHeaderBytes = 1 << 20;
    size_t maxBodyBytes = 64 << 20;
    std::shared_ptr<TlsContext> tls;  // null: plain HTTP
};

class HttpServer {
public:
    explicit HttpServer(Handler handler = nullptr, HttpServerOptions options = {});
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (empty host: every address). Throws NetError on failure.
    void listen(const std::string& host, const std::string& port);
    // Accept loop on the calling thread until stop(); throws NetError when
    // accepting fails for good.
    void serve();
    // listen() and serve() on a thread of its own.
    void start(const std::string& host, const std::string& port);
    void stop();
    std::string port() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread acceptThread_;
};

// Listens on `addr` ("host:port", ":port" for every address) and serves
// until the process ends, on the calling thread. Throws NetError when
// listening or accepting fails.
void listenAndServe(const std::string& addr, Handler handler = nullptr, HttpServerOptions options = {});

// Serves requests on one connection until it closes or must close, then
// closes it (unless a handler hijacked it; `onHijack` is told then). Used by
// HttpServer for each connection; exposed for tests and fuzzing.
void serveConn(const ConnPtr& conn, const Handler& handler, const HttpServerOptions& options,
               std::function<void()> onHijack = {});

}  // namespace tq::net
