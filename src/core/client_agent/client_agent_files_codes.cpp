// The control codes of a file transfer's connection, handled on its reading
// task. Replies leave from short tasks of the record's group (d1 before d2:
// the download's task sends both in turn). Values reach the transfer only
// through the tunnel's one-slot queues.
#include "core/client_agent/client_agent_files.h"
#include "net/ws/frame.h"
#include "util/log.h"
#include "util/strings.h"

namespace tq::core {

namespace {

// Sends one reply; a failure is logged.
void sendLogged(const std::weak_ptr<WSocket>& conn, const std::string& text) {
    // The reply tasks hold only a weak reference, so the connection may be gone when one runs; the
    // reply is then dropped without a log line.
    auto c = conn.lock();
    if (!c) return;
    try {
        c->WriteMessage(net::ws::PingMessage, text);
    } catch (const std::exception& e) {
        util::ErrLog(e);
    }
}

// The gateway's answer ended the transfer: the connection goes, the
// transfer learns it through its queues.
void terminate(const std::weak_ptr<WSocket>& conn, const TunnelQueues& queues) {
    // The flag goes up before any queue wakes the transfer: uploadPipe loads it after its receives
    // and would otherwise take the "0" for a real session id.
    queues.transferStopped->store(true);
    if (auto c = conn.lock()) c->Close();
    queues.sessionId->trySend("0");
}

// The gateways' bind ids are ten characters.
const std::string kLongestBindId(10, 'x');

}  // namespace

// Measures a d1 with an empty name and the longest bind id; what the control frame has left over
// is the name's share.
size_t MaxRemoteName() { return net::ws::kMaxControlPayload - ctl::D1("", kLongestBindId).size(); }

bool Sendable(const std::string& remoteName) {
    if (remoteName.size() > MaxRemoteName()) return false;
    try {
        // A round trip through the decoder: a name that breaks the JSON either throws or comes
        // back different, and both count as not sendable.
        return DecodeControlMessage(ctl::D1(remoteName, kLongestBindId)).Get("a6") == remoteName;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<TransferNames> SplitTransferSetting(const std::string& value) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // For "a:b:c" the colons are at 1 and 3, so the second field has 3 - 1 - 1 = 1 character, "b".
    // Without a second colon it runs to the end, and "a:" gives an empty one.
    const size_t next = value.find(':', colon + 1);
    return TransferNames{value.substr(0, colon),
                         value.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1)};
}

// The table ends up in the connection's own ping handler, so a strong pointer here would make the
// connection keep itself alive. The queues are captured by copy, yet the copies share the same
// channels and stop flag as the transfer.
CodeTable FileTransferCodes(std::weak_ptr<WSocket> conn, const TunnelQueues& queues, const std::string& opType,
                            const std::string& remoteName, const std::shared_ptr<util::TaskGroup>& tasks) {
    const bool download = opType == OP_DOWNLOAD;
    return {
        {"c2",
         [conn, queues, tasks](const ControlMessage& m) {
             const std::string bindId = m.Get("a2");
             util::InfoLog("ftp negotiation has been received by the gateway with the bindId#" + bindId);
             queues.bindId->trySend(bindId);
             // The task may outlive the message, which is only a reference here, so it takes its
             // own copy of the bind id.
             tasks->Start("c3", [conn, bindId] {
                 auto c = conn.lock();
                 if (!c) return;
                 try {
                     c->WriteMessage(net::ws::PingMessage, ctl::C3(bindId));
                 } catch (const std::exception&) {
                     // The transfer's reader sees the failed connection.
                 }
             });
         }},
        {"d0",
         [conn, tasks, remoteName, download](const ControlMessage& m) {
             const std::string bindId = m.Get("a2");
             util::InfoLog("replying the file name inquiry w/ bindId#", bindId);
             tasks->Start("d1", [conn, remoteName, bindId, download] {
                 sendLogged(conn, ctl::D1(remoteName, bindId));
                 // sendLogged swallows a failed write, so d2 is attempted even when d1 did not go
                 // out.
                 if (download) sendLogged(conn, ctl::D2(bindId));
             });
         }},
        {"c4",
         [queues](const ControlMessage& m) {
             util::InfoLog("ftp tunnel is established with the session Id#", m.Get("a3"), "transfering file..");
             // Releases uploadPipe, which sends no file data until it has both the bind id and
             // this session id; a download does not wait for it.
             queues.sessionId->trySend(m.Get("a3"));
         }},
        {"d2",
         [queues](const ControlMessage& m) {
             util::InfoLog("received the file size ", m.Get("a6"), " w/ bindId#", m.Get("a2"));
             int64_t size = 0;
             try {
                 // An unreadable size leaves 0 here and, unlike in d3, does not end the transfer.
                 size = util::ParseDecimalInt(m.Get("a6"));
             } catch (const std::exception&) {
             }
             queues.fileSize->trySend(size);
         }},
        {"d3",
         [conn, queues](const ControlMessage& m) {
             int64_t size = 0;
             try {
                 size = util::ParseDecimalInt(m.Get("a6"));
             } catch (const std::exception& e) {
                 util::ErrLog("file size err:", e, "exception. ftp is now terminated.");
                 terminate(conn, queues);
             }
             // Also reached after a failed parse, with size 0: it wakes a download waiting for its
             // size, which then finds the stop flag set and does not judge the file by that 0.
             queues.fileSize->trySend(size);
             util::DbgLog("p_fileSize<-sz", size);
         }},
        {"e1",
         [conn, queues, remoteName, download](const ControlMessage&) {
             util::ErrLog("file", remoteName, "exception. ftp is now terminated.");
             terminate(conn, queues);
             // downloadPipe waits on the size rather than the session id, so it needs its own
             // wake-up; the flag set in terminate keeps the 0 from passing for an empty file.
             if (download) queues.fileSize->trySend(0);
         }},
        {"e2",
         [remoteName](const ControlMessage& m) {
             util::InfoLog("file", remoteName, "exists in target agent host, create a new file ", m.Get("a6"),
                           " with the newer copy instead.");
         }},
    };
}

}  // namespace tq::core
