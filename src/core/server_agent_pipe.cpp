// Tasks per session: the pipe task, which runs the resource-to-tunnel
// direction itself and the tunnel-to-resource direction in a task of its
// own; each direction's end starts a DeleteSession task. Both directions
// count into the shared usage counter.
#include <memory>

#include "core/relay_read.h"
#include "core/server.h"
#include "net/conn.h"
#include "net/ws/frame.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/spawn.h"

namespace tq::core {

namespace {

constexpr size_t kResourceRead = 256;

void tunnelToResource(WSocket& data, StreamIntr& resource, std::atomic<int64_t>& usage, const std::string& sid,
                      const std::string& bid) {
    std::string buf;
    for (;;) {
        size_t n = 0;
        try {
            n = ReadMessageInto(data, buf);
        } catch (const net::NetError& e) {
            if (e.eof()) util::InfoLog("EOF occurred in wsocket client reading. (session#", sid, " bind#", bid, ")");
            else util::ErrLog("exception occurred in wsocket client reading. err:", e, " (session#", sid, " bind#", bid, ")");
            return;
        } catch (const std::exception& e) {
            util::ErrLog("exception occurred in wsocket client reading. err:", e, " (session#", sid, " bind#", bid, ")");
            return;
        }
        usage += static_cast<int64_t>(n);
        try {
            resource.Write(buf.data(), n);
        } catch (const std::exception& e) {
            util::ErrLog("exception occurred in tcp server writing. err:", e, " (session#", sid, " bind#", bid, ")");
            return;
        }
    }
}

void resourceToTunnel(WSocket& data, StreamIntr& resource, std::atomic<int64_t>& usage, const std::string& sid,
                      const std::string& bid) {
    char buf[kResourceRead];
    for (;;) {
        size_t n = 0;
        try {
            n = resource.Read(buf, sizeof buf);
        } catch (const std::exception& e) {
            util::ErrLog("exception occurred in tcp server reading. err:", e, " (session#", sid, " bind#", bid, ")");
            return;
        }
        if (n == 0) {
            util::InfoLog("EOF occurred in tcp server reading. (session#", sid, " bind#", bid, ")");
            return;
        }
        usage += static_cast<int64_t>(kResourceRead);  // the read size, as the usage rule counts it
        try {
            data.WriteMessage(net::ws::BinaryMessage, std::string_view(buf, n));
        } catch (const std::exception& e) {
            util::ErrLog("exception occurred in wsocket client writing. err:", e, " (session#", sid, " bind#", bid, ")");
            return;
        }
    }
}

}  // namespace

void Server::xpipeTwoWay(const WSocketPtr& data, const StreamPtr& resource, const std::string& sessionId,
                         const std::string& bindId) {
    data->SetCloseHandler([sessionId, bindId](int, const std::string&) {
        util::ErrLog("client sent close signal. (session#", sessionId, " bind#", bindId, ")");
    });
    auto self = shared_from_this();
    auto direction = [self, sessionId](const char* name, auto&& loop) {
        try {
            loop();
        } catch (...) {
            util::PanicRecovery(std::current_exception(), name);
        }
        util::spawn("DeleteSession", [self, sessionId] { self->DeleteSession(sessionId); });
    };
    auto report = _conf->Report;
    auto done = std::make_shared<util::Chan<bool>>();
    util::spawn("tunnelToResource", [=] {
        direction("tunnelToResource", [&] { tunnelToResource(*data, *resource, report->LastUsage, sessionId, bindId); });
        done->send(true);
    });
    direction("resourceToTunnel", [&] { resourceToTunnel(*data, *resource, report->LastUsage, sessionId, bindId); });
    done->recv();
}

void Server::DeleteSession(const std::string& sessionId) {
    try {
        if (auto session = _session.Get(sessionId)) {
            if (session->server) session->server->Close();
            if (session->client) session->client->Close();
        }
        _session.Delete(sessionId);
        util::InfoLog("session#:", sessionId, "has been deleted.");
    } catch (...) {
        util::ErrLog("exception in removing session#", sessionId);
        util::PanicRecovery(std::current_exception(), "DeleteSession");
    }
}

}  // namespace tq::core
