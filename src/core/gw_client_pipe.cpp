// Tasks: per session the pipe task (started by the b7 handler on the super
// connection's reading task), which runs the local-to-server direction, and
// the server-to-local direction beside it; the data connection's keepalive
// is a timer entry. Both directions share the session's end: the first to
// end passes on how it ended, then each deletes the session.
#include <stdexcept>

#include "core/gw_client.h"
#include "core/keepalive.h"
#include "core/metered_sink.h"
#include "core/relay.h"
#include "net/conn.h"
#include "net/ws/error.h"
#include "util/first_end.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

void GWClient::adminPingHandler(const std::string& payload, MalformedLogLimit* limit) {
    auto self = shared_from_this();
    DispatchControl(payload, {{"b7", [self](const ControlMessage& m) { self->onB7(m); }}}, "adminPingHandler", limit);
}

void GWClient::onB7(const ControlMessage& m) {
    const std::string sessionId = m.Get("a3");
    const std::string bindId = m.Get("a2");
    auto session = _session.Get(sessionId);
    if (!session) throw std::runtime_error("session# " + sessionId + " is missing in the pool");
    // Only the first b7 of a session that is still waiting starts its pipe.
    const std::string ownBindId = session->client->BindId.Get();
    if (!takePending(ownBindId, sessionId))
        throw std::runtime_error("session# " + sessionId + " is no longer waiting for its server.");
    auto self = shared_from_this();
    tasks_->Start("xpipeTwoWay", [self, server = session->server, local = session->client->Conn, sessionId, ownBindId] {
        self->xpipeTwoWay(server, local, sessionId, ownBindId);
    });
    util::InfoLog("server acknowledged the connection for bindId: ", bindId, ", sessionId: ", sessionId,
                  ". begin two-way piping.");
}

void GWClient::xpipeTwoWay(const AgentPtr& server, const StreamPtr& local, const std::string& sessionId,
                           const std::string& bindId) {
    auto keepAlive = KeepAlive(server, *tasks_, keepAlivePeriod_);
    server->Conn->SetCloseHandler([sessionId, bindId](int, const std::string&) {
        util::ErrLog("server sent close signal. (session#", sessionId, " bind#", bindId, ")");
    });
    // How the tunnel ended is told to the other end once: a normal end (a
    // close frame from the server agent, the application's end of stream) as
    // a close frame or a clean close, a cut as a reset or a close without a frame.
    auto end = std::make_shared<util::FirstEnd>();
    auto& usage = _conf->Report->LastUsage;
    auto self = shared_from_this();

    auto serverToLocal = tasks_->Start("serverToLocal", [self, server, local, sessionId, bindId, end, &usage] {
        const long thread = util::GetGRId();
        util::DbgLog("entering thread#", thread, " (session#", sessionId, " bind#", bindId, ")");
        RelayPolicy policy;
        policy.sessionKey = server.get();
        policy.report = [&](const RelayEnd& e) {
            if (e.kind == RelayEnd::Kind::WriteFailed)
                util::ErrLog("exception occurred in client writing. err:", util::FailureText(e.error), " (session#",
                             sessionId, " bind#", bindId, ")");
            else if (util::TextSaysEOF(e.error))
                util::InfoLog("EOF occurred in server reading. (session#", sessionId, " bind#", bindId, ")");
            else
                util::ErrLog("exception occurred in server reading. err:", util::FailureText(e.error), " (session#",
                             sessionId, " bind#", bindId, ")");
        };
        MessageSource source(*server->Conn);
        StreamSink toLocal(*local);
        MeteredSink sink(toLocal, *self->_conf, "server_to_local");
        const RelayEnd e = Relay(source, sink, usage, policy);
        if (end->Take()) {
            try {
                if (EndedByCloseFrame(e)) local->Close();
                else if (e.kind == RelayEnd::Kind::ReadFailed) local->Reset();
                else server->Conn->Close();  // the application's side is gone
            } catch (const std::exception& x) {
                util::DbgLog(x);
            }
        }
        util::DbgLog("exiting thread#", thread, " (session#", sessionId, " bind#", bindId, ")");
        self->DeleteSession(sessionId, bindId);
    });

    const long thread = util::GetGRId();
    util::DbgLog("entering thread#", thread, " (session#", sessionId, " bind#", bindId, ")");
    RelayPolicy policy;
    policy.readSize = LOCAL_READ_SIZE;
    policy.countReadSize = true;
    policy.sessionKey = server.get();
    policy.report = [&](const RelayEnd& e) {
        if (e.kind == RelayEnd::Kind::WriteFailed)
            util::ErrLog("exception occurred in server writing. err:", util::FailureText(e.error), " (session#",
                         sessionId, " bind#", bindId, ")");
        else if (e.kind == RelayEnd::Kind::SourceEnded)
            util::InfoLog("EOF occurred in client reading. (session#", sessionId, " bind#", bindId, ")");
        else
            util::ErrLog("exception occurred in client reading. err:", util::FailureText(e.error), " (session#",
                         sessionId, " bind#", bindId, ")");
    };
    StreamSource source(*local, LOCAL_READ_SIZE);
    MessageSink toServer(*server->Conn);
    MeteredSink sink(toServer, *_conf, "local_to_server");
    const RelayEnd e = Relay(source, sink, usage, policy);
    if (end->Take()) {
        try {
            if (e.kind == RelayEnd::Kind::SourceEnded) server->Conn->EndNormally();
            else if (e.kind == RelayEnd::Kind::ReadFailed) server->Conn->Close();
            else local->Reset();  // the server agent's side is gone
        } catch (const std::exception& x) {
            util::DbgLog(x);
        }
    }
    util::DbgLog("exiting thread#", thread, " (session#", sessionId, " bind#", bindId, ")");
    DeleteSession(sessionId, bindId);

    serverToLocal.Wait();
    util::DbgLog("exiting two-way piping; stopping keepalive. (session#", sessionId, " bind#", bindId, ")");
    keepAlive.Stop();
}

}  // namespace tq::core
