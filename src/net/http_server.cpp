// HttpServer tasks, all of the server's task group: the accept chain, whose
// link accepts until it has admitted a connection, starts the next link and
// serves that connection itself (so no connection waits for a thread to
// wake), and the one-second report of refused connections. serve() waits for
// the chain to end. They share State: the listener, the links still
// accepting, the connections being served with their count per source
// address, and the refusal count, under its mutex.
#include "net/http_server.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "net/addr.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::net {

namespace {

constexpr auto kRefusalReportPeriod = std::chrono::seconds(1);

std::string sourceOf(const ConnPtr& conn) {
    try {
        return splitHostPort(conn->remoteAddr()).first;
    } catch (const std::invalid_argument&) {
        return conn->remoteAddr();
    }
}

// Set on a connection task while it serves, so that a stop() from one of
// the server's own handlers does not wait for itself.
thread_local const Conn* servingConn = nullptr;

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<State> {
    Handler handler;
    BodyLimit bodyLimit;  // empty: options.maxBodyBytes
    HttpServerOptions options;
    std::shared_ptr<util::TaskGroup> tasks = util::TaskGroup::Make("http server");

    std::mutex mu;
    std::condition_variable cv;  // a served connection or the accepting ended
    std::condition_variable acceptingEnded;  // for serve(), which no connection's end concerns
    std::shared_ptr<Listener> listener;
    std::map<ConnPtr, std::string> live;  // served, not taken over; with their source
    std::map<std::string, size_t> perSource;
    bool stopped = false;
    size_t acceptors = 0;         // links of the accept chain still accepting
    std::exception_ptr failure;  // accepting failed for good
    size_t refusedSinceReport = 0;
    bool reporting = false;  // a refusal report is due

    void untrack(const ConnPtr& c) {
        std::lock_guard lk(mu);
        auto it = live.find(c);
        if (it == live.end()) return;
        if (auto s = perSource.find(it->second); s != perSource.end() && --s->second == 0) perSource.erase(s);
        live.erase(it);
        cv.notify_all();
    }

    // One line for the first refusal of a burst, then at most one a period
    // with the count refused since.
    void refuse(const ConnPtr& c) {
        c->close();
        {
            std::lock_guard lk(mu);
            if (reporting) {
                ++refusedSinceReport;
                return;
            }
            reporting = true;
        }
        util::ErrLog("http: too many pending connections; refused one from", sourceOf(c));
        scheduleReport();
    }

    void scheduleReport() {
        std::weak_ptr<State> weak = weak_from_this();
        util::After(*tasks, kRefusalReportPeriod, "refusalReport", [weak] {
            if (auto st = weak.lock()) st->report();
        });
    }

    void report() {
        size_t n;
        {
            std::lock_guard lk(mu);
            n = refusedSinceReport;
            refusedSinceReport = 0;
            reporting = n > 0;
        }
        if (n == 0) return;
        util::ErrLog("http: too many pending connections; refused", n, "more in the last second");
        scheduleReport();
    }

    enum class Admission { Admitted, Full, Stopped };

    // Tracks a new connection unless a cap is reached or the server stopped;
    // under the lock that stop() takes its list under, so that every
    // connection admitted is one that stop() closes.
    Admission admit(const ConnPtr& c) {
        std::string source = sourceOf(c);
        std::lock_guard lk(mu);
        if (stopped) return Admission::Stopped;
        size_t& fromSource = perSource[source];
        const bool full = (options.maxPending && live.size() >= options.maxPending) ||
                          (options.maxPendingPerSource && fromSource >= options.maxPendingPerSource);
        if (full) {
            if (fromSource == 0) perSource.erase(source);
            return Admission::Full;
        }
        ++fromSource;
        live.emplace(c, std::move(source));
        return Admission::Admitted;
    }

    void serveTracked(const ConnPtr& conn) {
        servingConn = conn.get();
        try {
            serveConn(conn, handler, options, [&] { untrack(conn); }, bodyLimit);
        } catch (...) {
            conn->close();
        }
        servingConn = nullptr;
        untrack(conn);
    }

    // The accepting goes on on a new task, so that the connection just
    // accepted is served on this one without waiting for a thread to wake.
    // False when no thread is to be had. After stop() nothing goes on.
    bool handOn(const std::shared_ptr<Listener>& l) {
        {
            std::lock_guard lk(mu);
            if (stopped) return true;
            ++acceptors;
        }
        auto st = shared_from_this();
        try {
            tasks->Start("serve", [st, l] { st->acceptThenServe(l); });
            return true;
        } catch (const std::system_error&) {
            leaveAccepting();
            return false;
        }
    }

    void leaveAccepting() {
        std::lock_guard lk(mu);
        if (--acceptors > 0) return;  // a link that handed on: the accepting goes on
        cv.notify_all();
        acceptingEnded.notify_all();
    }

    // Accepts until it has handed the accepting on (then returns the
    // connection to serve) or accepting ended (null; a failure for good is
    // kept for serve() to throw).
    ConnPtr acceptUntilHandedOn(const std::shared_ptr<Listener>& l) {
        for (;;) {
            ConnPtr conn;
            try {
                conn = l->accept();
            } catch (const NetError& e) {
                std::lock_guard lk(mu);
                if (!stopped && !e.closed()) failure = std::current_exception();
                return nullptr;
            }
            switch (admit(conn)) {
                case Admission::Stopped:
                    conn->close();
                    return nullptr;
                case Admission::Full:
                    refuse(conn);
                    continue;
                case Admission::Admitted:
                    break;
            }
            if (handOn(l)) return conn;
            untrack(conn);  // no thread to be had: refuse this one
            conn->close();
        }
    }

    // One link of the accept chain, counted in `acceptors` until it stops
    // accepting.
    void acceptThenServe(const std::shared_ptr<Listener>& l) {
        ConnPtr conn;
        try {
            conn = acceptUntilHandedOn(l);
        } catch (...) {
            leaveAccepting();
            throw;
        }
        leaveAccepting();
        if (conn) serveTracked(conn);
    }

    std::shared_ptr<Listener> listening() {
        std::lock_guard lk(mu);
        if (!listener) throw std::logic_error("http: serve before listen");
        return listener;
    }
};

HttpServer::HttpServer(Handler handler, HttpServerOptions options) : state_(std::make_shared<State>()) {
    if (handler) {
        state_->handler = std::move(handler);
    } else {
        const ServeMux* mux = &defaultServeMux();
        state_->handler = mux->handler();
        state_->bodyLimit = [mux](const Request& r) { return mux->bodyLimit(r); };
    }
    state_->options = std::move(options);
}

HttpServer::HttpServer(std::shared_ptr<const ServeMux> routes, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
    if (!routes) throw std::invalid_argument("http: nil route table");
    state_->handler = [routes](ResponseWriter& w, Request& r) { routes->serve(w, r); };
    state_->bodyLimit = [routes](const Request& r) { return routes->bodyLimit(r); };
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
    State& st = *state_;
    auto l = st.listening();
    if (!st.handOn(l)) {  // no thread to be had: this one accepts
        {
            std::lock_guard lk(st.mu);
            ++st.acceptors;
        }
        st.acceptThenServe(l);
    }
    std::unique_lock lk(st.mu);
    st.acceptingEnded.wait(lk, [&] { return st.acceptors == 0; });
    if (st.failure) std::rethrow_exception(st.failure);
}

void HttpServer::start(const std::string& host, const std::string& port) {
    listen(host, port);
    if (!state_->handOn(state_->listening()))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "http: no thread");
}

bool HttpServer::stop(std::chrono::milliseconds bound) {
    std::shared_ptr<Listener> listener;
    std::vector<ConnPtr> live;
    {
        std::lock_guard lk(state_->mu);
        state_->stopped = true;
        listener = state_->listener;
        for (const auto& [c, source] : state_->live) live.push_back(c);
    }
    if (listener) listener->close();
    for (const auto& c : live) c->close();
    util::CancelTimersOf(*state_->tasks);
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, bound, [&] {
        const bool ownOnly = state_->live.size() == 1 && state_->live.begin()->first.get() == servingConn;
        return state_->acceptors == 0 && (state_->live.empty() || ownOnly);
    });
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
