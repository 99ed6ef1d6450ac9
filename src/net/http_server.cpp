// HttpServer tasks: the accept loop (start() runs it on its own thread, or the
// caller runs serve()), and one detached thread per connection. They share
// State: the listener and the set of live connections, under its mutex.
#include "net/http_server.h"

#include <stdexcept>

#include "net/addr.h"

namespace tq::net {

struct HttpServer::State {
    Handler handler;
    HttpServerOptions options;
    std::mutex mu;
    std::shared_ptr<Listener> listener;
    std::set<ConnPtr> live;  // connections not taken over by a handler
    bool stopped = false;

    void untrack(const ConnPtr& c) {
        std::lock_guard lk(mu);
        live.erase(c);
    }
};

HttpServer::HttpServer(Handler handler, HttpServerOptions options) : state_(std::make_shared<State>()) {
    state_->handler = handler ? std::move(handler) : defaultServeMux().handler();
    state_->options = std::move(options);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::listen(const std::string& host, const std::string& port) {
    auto l = Listener::listen(host, port, state_->options.tls);
    std::lock_guard lk(state_->mu);
    if (state_->stopped) {
        l->close();
        throw NetError(NetError::Kind::Closed, "http: Server closed");
    }
    state_->listener = std::move(l);
}

void HttpServer::serve() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lk(state_->mu);
        listener = state_->listener;
    }
    if (!listener) throw std::logic_error("http: serve before listen");
    auto st = state_;
    for (;;) {
        ConnPtr conn;
        try {
            conn = listener->accept();
        } catch (const NetError& e) {
            std::lock_guard lk(st->mu);
            if (st->stopped || e.closed()) return;
            throw;
        }
        {
            std::lock_guard lk(st->mu);
            if (st->stopped) {
                conn->close();
                return;
            }
            st->live.insert(conn);
        }
        try {
            std::thread([st, conn] {
                try {
                    serveConn(conn, st->handler, st->options, [&] { st->untrack(conn); });
                } catch (...) {
                    conn->close();
                }
                st->untrack(conn);
            }).detach();
        } catch (const std::system_error&) {  // no thread to be had: refuse this one
            st->untrack(conn);
            conn->close();
        }
    }
}

void HttpServer::start(const std::string& host, const std::string& port) {
    listen(host, port);
    acceptThread_ = std::thread([this] {
        try {
            serve();
        } catch (const NetError&) {
        }
    });
}

void HttpServer::stop() {
    std::shared_ptr<Listener> listener;
    std::set<ConnPtr> live;
    {
        std::lock_guard lk(state_->mu);
        state_->stopped = true;
        listener = state_->listener;
        live = state_->live;
    }
    if (listener) listener->close();
    for (const auto& c : live) c->close();
    if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) acceptThread_.join();
}

std::string HttpServer::port() const {
    std::lock_guard lk(state_->mu);
    return state_->listener ? state_->listener->port() : "";
}

void listenAndServe(const std::string& addr, Handler handler, HttpServerOptions options) {
    std::pair<std::string, std::string> hp;
    try {
        hp = splitHostPort(addr);
    } catch (const std::invalid_argument& e) {
        throw NetError(NetError::Kind::Io, "listen tcp " + addr + ": " + e.what());
    }
    HttpServer server(std::move(handler), std::move(options));
    server.listen(hp.first, hp.second);
    server.serve();
}

}  // namespace tq::net
