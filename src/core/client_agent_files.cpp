// The client agent's upload and download, run by Hire on its caller's task
// before any port opens. Tasks, all of the record's group: per transfer one reading
// task (the handler runs on it; for a download it writes the file) and the
// handler's reply tasks. The transfer meets them at the tunnel's one-slot
// queues, which the reading task closes when the connection's read ends,
// and at the tunnel's ends, which Fire may cut.
#include <fcntl.h>

#include <chrono>
#include <optional>

#include "core/client.h"
#include "core/client_agent_files.h"
#include "core/client_agent_files_progress.h"
#include "core/gw_server_files.h"
#include "core/metered_sink.h"
#include "core/receiving_file.h"
#include "core/relay.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

constexpr size_t kFileRead = 128;
// Files that receive data: readable by all, never executable.
constexpr unsigned kReceivedMode = 0644;

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes each chunk to `inner`, then counts it: the bytes, and a step of the
// bar (one per message or one per byte).
class CountingSink : public RelaySink {
public:
    CountingSink(RelaySink& inner, ProgressBar& bar, bool stepPerMessage)
        : inner_(inner), bar_(bar), stepPerMessage_(stepPerMessage) {}
    void Write(std::string_view chunk) override {
        inner_.Write(chunk);
        written_ += static_cast<int64_t>(chunk.size());
        bar_.Add(stepPerMessage_ ? 1 : static_cast<int64_t>(chunk.size()));
    }
    int64_t Written() const { return written_; }

private:
    RelaySink& inner_;
    ProgressBar& bar_;
    const bool stepPerMessage_;
    int64_t written_ = 0;
};

// The upload's connection is read only so that its handler runs.
void discardUntilEnd(WSocket& conn) {
    try {
        for (;;) conn.NextReader();
    } catch (const std::exception& e) {
        util::DbgLog("exception in FTP_REQUEST_UPLOAD reading. err:", e);
    }
}

// The local file of a download: the path itself, or a name of its own when
// it has data or another download holds it.
ReceivingFile openReceiving(const std::string& path) {
    return OpenReceiving(path, unixNow(), [](const std::string& name, int flags) {
        return ::open(name.c_str(), flags | O_CLOEXEC, kReceivedMode);
    });
}

}  // namespace

std::string RemoteName(const conf::Config& c, const std::string& opType) {
    auto names = SplitTransferSetting(opType == OP_UPLOAD ? c.FileToUpload : c.FileToDownload);
    if (!names) return "";
    return opType == OP_UPLOAD ? names->second : names->first;
}

void Client::runFileTransfers() {
    // Both settings are checked before either transfer dials; a refused one
    // is skipped and the agent goes on to its ports.
    auto checked = [](const std::string& value, const char* flag, const char* form) -> std::optional<TransferNames> {
        if (value.empty()) return std::nullopt;
        auto names = SplitTransferSetting(value);
        if (!names)
            util::ErrLog("the setting -" + std::string(flag) + " \"" + value + "\" is not " + form +
                         "; the transfer is skipped.");
        return names;
    };
    auto up = checked(_conf->FileToUpload, "fup", "<local path>:<remote name>");
    auto down = checked(_conf->FileToDownload, "fdw", "<remote name>:<local path>");
    if (up) upload(up->first);
    if (down) download(down->second);
}

void Client::upload(const std::string& local) {
    std::shared_ptr<FileStream> file;
    int64_t size = 0;
    try {
        file = FileStream::Open(local, O_RDONLY);
        size = file->Size();
    } catch (const std::exception& e) {
        util::ErrLog("file", local, "not found. err:", e, "resume launch agent.");
        return;
    }
    auto transfer = openTransfer(file, OP_UPLOAD);
    if (!transfer) return;
    uploadPipe(transfer->first, transfer->second, size);
    util::InfoLog("file transfer request completed.");
}

std::optional<std::pair<ClientTunnel, std::shared_ptr<TunnelEnds>>> Client::openTransfer(
    const std::shared_ptr<FileStream>& file, const std::string& opType) {
    // Fire may close the file while the transfer reads or writes it.
    auto ends = std::make_shared<TunnelEnds>(std::make_shared<SerializedStream>(file));
    if (!admit(ends)) {
        ends->End(false);
        return std::nullopt;
    }
    try {
        return std::pair{xaddClientInst(*_conf, opType), ends};
    } catch (const std::exception& e) {
        util::ErrLog("error while adding the client inst. err:", e, "resume launch agent.");
        endTunnel(ends, false);
        return std::nullopt;
    }
}

void Client::download(const std::string& local) {
    std::string path = local;
    std::shared_ptr<FileStream> file;
    try {
        auto target = openReceiving(local);
        file = target.file;
        if (target.renamed) {
            util::InfoLog("file ", local, " exists. creating", *target.renamed, "instead..");
            path = *target.renamed;
        }
    } catch (const std::exception& e) {
        util::ErrLog("file", path, " err.", e);
        return;
    }
    auto transfer = openTransfer(file, OP_DOWNLOAD);
    if (!transfer) return;
    downloadPipe(transfer->first, transfer->second, path);
    util::InfoLog("file transfer request completed.");
}

bool Client::uploadPipe(const ClientTunnel& tunnel, const std::shared_ptr<TunnelEnds>& ends, int64_t fileSize) {
    const WSocketPtr& conn = tunnel.conn;
    if (!ends->Attach(conn)) return false;
    conn->SetCloseHandler([](int, const std::string&) { util::ErrLog("websocket.Conn sent close signal."); });
    const TunnelQueues& q = tunnel.queues;
    tasks_->Start("uploadReader", [conn, q] {
        discardUntilEnd(*conn);
        q.Close();  // a transfer still waiting for c2 or c4 stops
    });
    auto bindId = q.bindId->recv();
    auto sessionId = bindId ? q.sessionId->recv() : std::nullopt;
    bool whole = false;
    if (!sessionId) {
        util::ErrLog("the upload's connection ended before the gateway established the transfer.");
    } else if (!q.transferStopped->load()) {
        try {
            StreamIntr& file = *ends->Local();
            auto bar = ProgressBar::ForConsole();
            bar->Start(fileSize / static_cast<int64_t>(kFileRead));
            StreamSource from(file, kFileRead);
            MessageSink messages(*conn);
            MeteredSink metered(messages, *_conf, "local_to_tunnel");
            CountingSink to(metered, *bar, true);
            RelayPolicy policy;
            policy.readSize = kFileRead;
            policy.countReadSize = true;  // the read size, as the usage rule counts it
            policy.report = [&](const RelayEnd& e) {
                bar->Finish();
                switch (e.kind) {
                case RelayEnd::Kind::SourceEnded:
                    util::InfoLog("agent successfuly transfered the file.");
                    util::DbgLog("EOF occurred in server reading. (session#", *sessionId, "bind#", *bindId, ")");
                    break;
                case RelayEnd::Kind::ReadFailed:
                    util::DbgLog("exception occurred in server reading. err:", e.error, " (session#", *sessionId,
                                 " bind#", *bindId, ")");
                    break;
                case RelayEnd::Kind::WriteFailed:
                    util::DbgLog("exception occurred in client writing. err:", e.error, " (session#", *sessionId,
                                 " bind#", *bindId, ")");
                    break;
                }
            };
            whole = Relay(from, to, _conf->Report->LastUsage, policy).kind == RelayEnd::Kind::SourceEnded;
            bar->Finish();
            util::InfoLog("agent exited file transfer.");
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "uploadPipe");
        }
    }
    util::DbgLog("clearing sockets..");
    // A whole file ends with a close frame; anything else is a cut.
    endTunnel(ends, whole);
    util::DbgLog("exiting two-way piping.");
    return whole;
}

bool Client::downloadPipe(const ClientTunnel& tunnel, const std::shared_ptr<TunnelEnds>& ends,
                          const std::string& path) {
    const WSocketPtr& conn = tunnel.conn;
    if (!ends->Attach(conn)) return false;
    conn->SetCloseHandler([](int, const std::string&) { util::ErrLog("websocket.Conn sent close signal."); });
    const TunnelQueues& q = tunnel.queues;
    auto bar = ProgressBar::ForConsole();
    auto received = std::make_shared<std::atomic<int64_t>>(0);
    // Data may come before c4 and d3: the reader writes it all the same.
    auto reader = tasks_->Start("downloadReader", [this, conn, q, bar, received, file = ends->Local()] {
        const long thread = util::GetGRId();
        util::DbgLog("entering thread#", thread);
        try {
            MessageSource from(*conn);
            StreamSink fileSink(*file);
            MeteredSink metered(fileSink, *_conf, "tunnel_to_local");
            CountingSink to(metered, *bar, false);
            RelayPolicy policy;
            policy.report = [](const RelayEnd& e) {
                if (e.kind == RelayEnd::Kind::WriteFailed)
                    util::ErrLog("exception occurred in server writing. err:", e.error);
                else if (util::TextSaysEOF(e.error)) util::DbgLog("EOF occurred in client reading.");
                else util::DbgLog("exception occurred in client reading. err:", e.error);
            };
            Relay(from, to, _conf->Report->LastUsage, policy);
            received->store(to.Written());
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "downloadReader");
        }
        q.Close();  // a transfer still waiting for its size stops
        util::DbgLog("exiting thread#", thread);
    });
    auto size = q.fileSize->recv();
    if (size) bar->Start(*size);
    reader.Wait();
    bar->Finish();
    util::InfoLog("agent exited file transfer.");

    bool whole = false;
    if (q.transferStopped->load()) {
        // The gateway's answer ended it, and that was logged.
    } else if (!size) {
        util::ErrLog("download of", path, "failed: the connection ended before the file size was announced.");
    } else if (received->load() != *size) {
        util::ErrLog("download of", path, "failed: received", received->load(), "of", *size,
                     "bytes. the file is incomplete.");
    } else {
        whole = true;
    }
    util::DbgLog("clearing sockets..");
    endTunnel(ends, whole);
    util::DbgLog("exiting two-way piping.");
    return whole;
}

}  // namespace tq::core
