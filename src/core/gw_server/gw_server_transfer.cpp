// The file-transfer branches of a gw:server's client handler (c3, d1, d2),
// run on the connection's reader: the file name, the file as the session's
// resource, its size; a download's resource reader starts once the size has
// been told.
#include <ctime>

#include "core/gateways/control_send.h"
#include "core/gw_server/gw_server.h"
#include "core/gw_server/gw_server_files.h"
#include "core/tunnel/serialized_stream.h"
#include "util/build_settings.h"
#include "util/log.h"

namespace tq::core {

void GWServer::onC3(const TunnelPtr& t, const ControlMessage& msg) {
    const std::string bindId = msg.Get("a2");
    SendControl(t->agent->Conn, ctl::D0(bindId));
    util::InfoLog("server with bindId:", bindId, "acknowledged the connection. make inquiry for file name.");
}

void GWServer::onD1(const TunnelPtr& t, const ControlMessage& msg) {
    const std::string bindId = msg.Get("a2");
    const std::string name = msg.Get("a6");
    const WSocketPtr& conn = t->agent->Conn;
    if (t->asked) {
        util::ErrLog("a second d1 with bindId: " + bindId + " is ignored: the connection has its file.");
        return;
    }
    if (name.empty()) {
        const std::string text = "empty file name, request terminated. bind#" + bindId;
        util::ErrLog(text);
        conn->Close();
        throw TunnelAbort(text);
    }
    t->asked = true;
    t->fileName = name;
    StreamPtr file;
    std::optional<std::string> renamed;
    try {
        if (t->opType == OP_UPLOAD) {
            auto target = OpenUpload(util::TransferDir(), name, static_cast<int64_t>(std::time(nullptr)));
            t->upload = target.file;
            file = target.file;
            renamed = target.renamed;
        } else {
            bool told = false;
            auto download = OpenDownload(util::TransferDir(), name, [&] {
                if (!told)
                    util::InfoLog("file " + name + " is still being written by an upload; the download waits for it.");
                told = true;
                // Fire closes the connections: a stopping gw:server does not wait.
                return !frame_.Stopping();
            });
            t->fileSize = download->Size();
            // Read by the resource reader while the client's end may close it.
            file = std::make_shared<SerializedStream>(download);
        }
    } catch (const FileError& e) {
        SendControl(conn, ctl::E1(bindId));
        util::ErrLog("file " + name + " err.", e);
        throw TunnelAbort(e.what());
    }
    if (renamed) {
        util::InfoLog("file " + name + " exists. creating a newer copy with timestamp as subfix instead..");
        SendControl(conn, ctl::E2(*renamed, bindId));
    }
    const std::string sessionId = SessionAssignment(t, msg, file);
    if (SendControl(conn, ctl::C4(sessionId, bindId)))
        util::InfoLog("acknowledged the ftp setting by sending client bindId: " + bindId + ", sessionId: " + sessionId);
}

void GWServer::onD2(const TunnelPtr& t, const ControlMessage& msg) {
    SendControl(t->agent->Conn, ctl::D3(std::to_string(t->fileSize), msg.Get("a2")));
    // The file's bytes follow c4 and d3, so the client knows the size first.
    if (t->opType == OP_DOWNLOAD) startResourceReader(t);
}

}  // namespace tq::core
