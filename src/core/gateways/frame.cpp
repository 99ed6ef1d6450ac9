// Tasks: the listener task, serving the kind's route table until Stop, and
// the linger timers of connections nothing reads; Stop shares the
// listeners (under `mu_`), the gate and the lingering connections with the
// calls in progress, and joins the task group.
#include "core/gateways/frame.h"

#include <stdexcept>

#include "core/gateways/listener.h"
#include "net/http_server.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

GatewayFrame::GatewayFrame(std::string kind, std::string stopping)
    : kind_(std::move(kind)), stopping_(std::move(stopping)), tasks_(util::TaskGroup::Make(kind_)) {}

void GatewayFrame::Hire(const conf::Config& c, std::vector<FrameRoute> routes, const FrameStart& start) {
    try {
        if (!c.IsValidSettings()) throw std::runtime_error(start.invalidSettings);
        for (auto& [pattern, handler] : routes)
            routes_->handle(pattern, [gate = gate_, handler = std::move(handler)](net::ResponseWriter& w, net::Request& r) {
                auto pass = gate->Enter();
                handler(w, r);
            });
        if (start.prepare) start.prepare();
        auto server = BindListener(c, start.port, [routes = routes_](net::ResponseWriter& w, net::Request& r) {
            routes->serve(w, r);
        });
        {
            std::lock_guard lk(mu_);
            listener_ = server;
        }
        ServeListener(*tasks_, server, kind_);
        if (*start.listeningTail) util::InfoLog(start.listening, server->port(), start.listeningTail);
        else util::InfoLog(start.listening, server->port());
        if (start.more) start.more();
    } catch (const ListenerFailure&) {
        util::PanicRecovery(std::current_exception(), "Hire");
        throw;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Hire");
    }
}

void GatewayFrame::KeepListeners(std::vector<std::shared_ptr<net::Listener>> listeners) {
    std::lock_guard lk(mu_);
    more_ = std::move(listeners);
}

void GatewayFrame::Admit(net::ResponseWriter& w, const conf::Config& own,
                         const std::function<void(WSocketPtr& upgraded)>& admit) {
    WSocketPtr upgraded;
    try {
        if (Stopping()) Refuse("stopping", stopping_);
        admit(upgraded);
        CountAdmission(own, nullptr);
    } catch (...) {
        CountAdmission(own, std::current_exception());
        util::PanicRecovery(std::current_exception(), "TQRequest");
        if (upgraded) Linger(upgraded);
        AnswerRefusal(w, std::current_exception());
    }
}

void GatewayFrame::Stop(const FireDeadline& deadline, const std::function<void()>& sweep) {
    try {
        std::shared_ptr<net::HttpServer> server;
        std::vector<std::shared_ptr<net::Listener>> more;
        {
            std::lock_guard lk(mu_);
            server = std::move(listener_);
            more.swap(more_);
        }
        for (const auto& l : more) l->close();
        gate_->Close();
        tasks_->Stop();  // dials in progress give up
        if (server) server->stop(deadline.Left());
        // A call in progress may still file a connection until the sweep
        // closes the maps; it is waited for here.
        gate_->Wait(deadline.Left());
        auto closeAll = [&] {
            sweep();
            linger_.CloseAll();
        };
        closeAll();
        tasks_->Join(deadline.Left());
        closeAll();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Fire");
    }
}

}  // namespace tq::core
