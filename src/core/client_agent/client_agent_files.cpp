// The client agent's upload and download, run by Hire on its caller's task
// before any port opens. Tasks, all of the record's group: per transfer one reading
// task (the handler runs on it; for a download it writes the file) and the
// handler's reply tasks, and a guard task that cuts data standing still.
// The transfer meets them at the tunnel's one-slot queues, which the
// reading task closes when the connection's read ends, and at the tunnel's
// ends, which Fire may cut. Every wait of a transfer is bounded.
#include <fcntl.h>

#include <chrono>
#include <optional>

#include "core/client_agent/client_agent.h"
#include "core/client_agent/client_agent_files.h"
#include "core/client_agent/client_agent_files_progress.h"
#include "core/client_agent/client_agent_relay.h"
#include "core/tunnel/metered_sink.h"
#include "core/tunnel/receiving_file.h"
#include "core/tunnel/relay.h"
#include "core/tunnel/serialized_stream.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

constexpr size_t kFileRead = 128;
// Files that receive data: readable by all, never executable.
constexpr unsigned kReceivedMode = 0644;
// How long a transfer waits for each answer of the gateway (c2, c4, d3, and
// the close frame that says an upload is stored), and how long its data
// may stand still.
constexpr std::chrono::seconds kAnswerBound{60};
constexpr std::chrono::seconds kStillBound{60};

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes each chunk to `inner`, then counts it: the bytes, and a step of the
// bar. An upload's bar steps once per message and ends its line when the
// relay ends, before the relay's last line; a download's steps per byte and
// is finished by its pipe, once the size has come.
class CountingSink : public RelaySink {
public:
    CountingSink(RelaySink& inner, ProgressBar& bar, bool upload) : inner_(inner), bar_(bar), upload_(upload) {}
    void Write(std::string_view chunk) override {
        inner_.Write(chunk);
        *written_ += static_cast<int64_t>(chunk.size());
        bar_.Add(upload_ ? 1 : static_cast<int64_t>(chunk.size()));
    }
    void Ended() override {
        if (upload_) bar_.Finish();
    }
    int64_t Written() const { return written_->load(); }
    // The count, for a task that may outlive the sink.
    const std::shared_ptr<std::atomic<int64_t>>& Counter() const { return written_; }

private:
    RelaySink& inner_;
    ProgressBar& bar_;
    const bool upload_;
    const std::shared_ptr<std::atomic<int64_t>> written_ = std::make_shared<std::atomic<int64_t>>(0);
};

// The upload's connection is read only so that its handler runs. True when
// it ended with the gateway's normal close frame: the file is stored.
bool discardUntilEnd(WSocket& conn) {
    const RelayEnd end = ReadUntilEnd(conn);
    util::DbgLog("exception in FTP_REQUEST_UPLOAD reading. err:", end.text);
    return end.cause == RelayEnd::Cause::CloseFrame && end.closeCode == net::ws::CloseNormalClosure;
}

// The next value of a transfer's queue within the answer bound. A wait that
// runs out is logged and cuts the connection, so that its reader ends too.
template <typename T>
std::optional<T> awaitAnswer(util::Chan<T>& from, WSocket& conn, const char* what) {
    auto v = from.recvFor(kAnswerBound);
    if (!v && !from.closed()) {
        util::ErrLog("the gateway did not send", what, "within", kAnswerBound.count(), "s; the transfer is given up.");
        conn.Close();
    }
    return v;
}

// Cuts a transfer's connection when its data stands still (`moved` does not
// change) for the still bound; ends with the transfer.
class StillGuard {
public:
    StillGuard(util::TaskGroup& tasks, const WSocketPtr& conn, std::shared_ptr<const std::atomic<int64_t>> moved)
        : done_(std::make_shared<util::Chan<bool>>()) {
        tasks.Start("transferGuard", [done = done_, conn, moved] {
            for (int64_t last = moved->load();;) {
                if (done->recvFor(kStillBound) || done->closed()) return;
                const int64_t now = moved->load();
                if (now == last) {
                    util::ErrLog("the transfer's data stood still for", kStillBound.count(), "s; it is given up.");
                    conn->Close();
                    return;
                }
                last = now;
            }
        });
    }
    ~StillGuard() { done_->close(); }
    StillGuard(const StillGuard&) = delete;
    StillGuard& operator=(const StillGuard&) = delete;

private:
    std::shared_ptr<util::Chan<bool>> done_;
};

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
    // is skipped, counts as failed, and the agent goes on to its ports.
    auto checked = [this](const std::string& value, const char* flag, const char* form,
                          bool remoteFirst) -> std::optional<TransferNames> {
        if (value.empty()) return std::nullopt;
        auto names = SplitTransferSetting(value);
        const std::string setting = "the setting -" + std::string(flag) + " \"" + value + "\" ";
        if (!names) {
            util::ErrLog(setting + "is not " + form + "; the transfer is skipped.");
        } else if (!Sendable(remoteFirst ? names->first : names->second)) {
            util::ErrLog(setting + "has a remote name that a control message cannot carry (a quote, a backslash, a "
                                   "control character, text that is not UTF-8, or more than " +
                         std::to_string(MaxRemoteName()) + " bytes); the transfer is skipped.");
            names.reset();
        }
        if (!names) transferFailed_ = true;
        return names;
    };
    auto up = checked(_conf->FileToUpload, "fup", "<local path>:<remote name>", false);
    auto down = checked(_conf->FileToDownload, "fdw", "<remote name>:<local path>", true);
    if (up && !upload(up->first)) transferFailed_ = true;
    if (down && !download(down->second)) transferFailed_ = true;
}

bool Client::upload(const std::string& local) {
    std::shared_ptr<FileStream> file;
    int64_t size = 0;
    try {
        file = FileStream::Open(local, O_RDONLY);
        size = file->Size();
    } catch (const std::exception& e) {
        util::ErrLog("file", local, "not found. err:", e, "resume launch agent.");
        return false;
    }
    auto transfer = openTransfer(file, OP_UPLOAD);
    if (!transfer) return false;
    const bool stored = uploadPipe(transfer->first, transfer->second, local, size);
    util::InfoLog("file transfer request completed.");
    return stored;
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

bool Client::download(const std::string& local) {
    std::string path = local;
    ReceivingFile target;
    try {
        target = openReceiving(local);
        if (target.renamed) {
            util::InfoLog("file ", local, " exists. creating", *target.renamed, "instead..");
            path = *target.renamed;
        }
    } catch (const std::exception& e) {
        util::ErrLog("file", path, " err.", e);
        return false;
    }
    auto transfer = openTransfer(target.file, OP_DOWNLOAD);
    if (!transfer) {
        RemoveMade(AT_FDCWD, path, target);
        return false;
    }
    const bool whole = downloadPipe(transfer->first, transfer->second, path, target);
    util::InfoLog("file transfer request completed.");
    return whole;
}

bool Client::uploadPipe(const ClientTunnel& tunnel, const std::shared_ptr<TunnelEnds>& ends, const std::string& local,
                        int64_t fileSize) {
    const WSocketPtr& conn = tunnel.conn;
    if (!ends->Attach(conn)) return false;
    conn->SetCloseHandler([](int, const std::string&) { util::ErrLog("websocket.Conn sent close signal."); });
    const TunnelQueues& q = tunnel.queues;
    // How the connection's read ended: true for the gateway's close frame.
    auto readEnd = std::make_shared<util::Chan<bool>>();
    tasks_->Start("uploadReader", [conn, q, readEnd] {
        readEnd->trySend(discardUntilEnd(*conn));
        q.Close();  // a transfer still waiting for c2 or c4 stops
    });
    auto bindId = awaitAnswer(*q.bindId, *conn, "c2");
    auto sessionId = bindId ? awaitAnswer(*q.sessionId, *conn, "c4") : std::nullopt;
    bool sent = false;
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
            StillGuard guard(*tasks_, conn, to.Counter());
            RelayPolicy policy;
            policy.readSize = kFileRead;
            policy.countReadSize = true;  // the read size, as the usage rule counts it
            policy.direction = &kClientLocalToTunnel;
            policy.ids = {*sessionId, *bindId};
            const RelayEnd end = Relay(from, to, _conf->Report->LastUsage, policy);
            sent = ActionOf(kClientLocalToTunnel, end) == PassOn::EndNormally;
            bar->Finish();
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "uploadPipe");
        }
    }
    // All of the file went out: the close frame says so, and the gateway's
    // close frame in answer says that it stored all of it.
    bool stored = false;
    if (sent) {
        conn->SendClose();
        stored = awaitAnswer(*readEnd, *conn, "the close frame that confirms the stored file").value_or(false);
    }
    if (sessionId && !q.transferStopped->load()) {
        if (stored) util::InfoLog("agent successfuly transfered the file.");
        else util::ErrLog("upload of", local, "failed: the gateway did not confirm that it stored the file.");
        util::InfoLog("agent exited file transfer.");
    }
    util::DbgLog("clearing sockets..");
    // A cut drops the connection without a close frame; after a whole file
    // the close frames have been exchanged and only the connection is left.
    endTunnel(ends, false);
    util::DbgLog("exiting two-way piping.");
    return stored;
}

bool Client::downloadPipe(const ClientTunnel& tunnel, const std::shared_ptr<TunnelEnds>& ends,
                          const std::string& path, const ReceivingFile& target) {
    const WSocketPtr& conn = tunnel.conn;
    if (!ends->Attach(conn)) {
        RemoveMade(AT_FDCWD, path, target);
        return false;
    }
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
            StillGuard guard(*tasks_, conn, to.Counter());
            RelayPolicy policy;
            policy.direction = &kClientTunnelToLocal;
            Relay(from, to, _conf->Report->LastUsage, policy);
            received->store(to.Written());
        } catch (...) {
            util::PanicRecovery(std::current_exception(), "downloadReader");
        }
        q.Close();  // a transfer still waiting for its size stops
        util::DbgLog("exiting thread#", thread);
    });
    auto size = awaitAnswer(*q.fileSize, *conn, "d3");
    // A refused file shows no bar: nothing is coming.
    if (size && !q.transferStopped->load()) bar->Start(*size);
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
    // A failed download leaves no file of its own behind.
    if (!whole) RemoveMade(AT_FDCWD, path, target);
    util::DbgLog("clearing sockets..");
    endTunnel(ends, whole);
    util::DbgLog("exiting two-way piping.");
    return whole;
}

}  // namespace tq::core
