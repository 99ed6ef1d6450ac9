// Every relay direction's table: the line each end is logged as (byte for
// byte, at its level) and what it passes on, and the side it goes to.
#include "core/tunnel/relay_direction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/client_agent/client_agent_relay.h"
#include "core/gateway/gateway_hand_over.h"
#include "core/gateway/gateway_relay.h"
#include "core/gw_client/gw_client_relay.h"
#include "core/gw_server/gw_server_relay.h"
#include "core/server_agent/server_agent_relay.h"
#include "net/conn.h"
#include "net/ws/error.h"

namespace tq::core {
namespace {

using K = RelayEnd::Kind;
using net::NetError;

RelayEnd failed(K kind, const std::exception& e) { return RelayEnd::Failed(kind, e); }

// A tunnel connection's ends come as its reading's results, a stream's
// failures as exceptions; an end of stream may come either way.
const RelayEnd kSourceEnd = RelayEnd::SourceEnd();
// The same end in its two forms, as a read result here and as an exception below. Both must give
// one log line and one action; the thrown text "unexpected EOF" does not appear in the line,
// because the error's kind decides.
const RelayEnd kEof = RelayEnd::Read(net::ws::ReadEnd::EndOfStream());
const RelayEnd kEofThrown = failed(K::ReadFailed, NetError(NetError::Kind::Eof, "unexpected EOF"));
const RelayEnd kCloseFrame = RelayEnd::Read(net::ws::ReadEnd::CloseFrame(1000, ""));
// The reason text is "EOF", yet this is still a close frame: it must be logged as an error with ":
// EOF" appended and end the other side normally, not be taken for an end of stream.
const RelayEnd kCloseFrameSayingEof = RelayEnd::Read(net::ws::ReadEnd::CloseFrame(1000, "EOF"));
const RelayEnd kReset = failed(K::ReadFailed, NetError(NetError::Kind::Io, "read: connection reset by peer"));
// Kept apart from a reset by its kind, Closed instead of Io. It is a read result because it comes
// from a tunnel connection.
const RelayEnd kClosedHere =
    RelayEnd::Read(net::ws::ReadEnd::Network(NetError(NetError::Kind::Closed, "use of closed network connection")));
const RelayEnd kBrokenPipe = failed(K::WriteFailed, NetError(NetError::Kind::Io, "write: broken pipe"));
// A write failure with an outcome of its own: the gateway cuts on it, though it passes nothing on
// after an ordinary failed write.
const RelayEnd kHoldFull = failed(K::WriteFailed, HoldOverflow("held too much"));

// The two leading spaces and the two before "bind#" are part of the expected text. The EOF lines
// spell out their ids in full because their spacing differs: "gateway s>c eof" has a single space
// there.
const std::string kIds = "  (session# S1  bind# B1 )";  // after a failure's text
const std::string kClose = "websocket: close 1000 (normal)";

// One row: a direction, an end it can meet, and the level, exact text and action expected.
// Direction and end are held by reference, which works because the ends are constants at namespace
// scope.
struct Case {
    const char* name;
    const RelayDirection& d;
    const RelayEnd& end;
    util::LogKind level;
    std::string line;
    PassOn passes;
};

// The console line of `level` that holds exactly `line`, once.
bool loggedOnce(const std::string& out, const std::string& err, util::LogKind level, const std::string& line) {
    // The closing bracket and newline belong to the search text, so a longer line that merely
    // starts with `line` does not match.
    const std::string bracketed = (level == util::LogKind::Dbg ? "=>[" : "[") + line + "]\n";
    const auto at = out.find(bracketed);
    // A second match means the end was logged twice, which counts as a failure just like no match.
    if (at == std::string::npos || out.find(bracketed, at + 1) != std::string::npos) return false;
    // The search text "[..." of other levels is also found inside a debug line's "=>[...", so the
    // character before the match tells them apart. The check for at > 0 keeps the index valid when
    // the match opens the output.
    if (level != util::LogKind::Dbg && at > 0 && out[at - 1] == '>') return false;  // a debug line
    // Errors are expected on both streams, other levels on stdout alone. An error missing from
    // stderr fails, and so does an info or debug line that appears there.
    const bool onStderr = err.find("[" + line + "]") != std::string::npos;
    return onStderr == (level == util::LogKind::Err);
}

TEST(RelayDirections, EveryEndIsLoggedAsBeforeAndPassesOnWhatItsTableSays) {
    using L = util::LogKind;
    using P = PassOn;
    // Throughout the table a close frame or the plain end of a local source ends the other side
    // normally. An end of stream without a close frame passes nothing on at the gateway and cuts
    // everywhere else. After a failed ordinary write or a reset, the gateway and the server agent
    // pass nothing on, while the other directions cut. The client agent logs at debug level except
    // for a failed write to its local side, and its tunnel-to-local lines carry no ids.
    const Case cases[] = {
        {"gateway c>s eof", kGatewayClientToServer, kEof, L::Info, "EOF occurred in client reading. (session# S1  bind# B1 )", P::Nothing},
        {"gateway c>s eof thrown", kGatewayClientToServer, kEofThrown, L::Info, "EOF occurred in client reading. (session# S1  bind# B1 )", P::Nothing},
        {"gateway c>s close", kGatewayClientToServer, kCloseFrame, L::Err, "exception occurred in client reading. err: " + kClose + kIds, P::EndNormally},
        {"gateway c>s close saying EOF", kGatewayClientToServer, kCloseFrameSayingEof, L::Err, "exception occurred in client reading. err: " + kClose + ": EOF" + kIds, P::EndNormally},
        {"gateway c>s reset", kGatewayClientToServer, kReset, L::Err, "exception occurred in client reading. err: read: connection reset by peer" + kIds, P::Nothing},
        {"gateway c>s write", kGatewayClientToServer, kBrokenPipe, L::Err, "write: broken pipe", P::Nothing},
        {"gateway c>s hold full", kGatewayClientToServer, kHoldFull, L::Err, "held too much", P::Cut},
        {"gateway s>c eof", kGatewayServerToClient, kEof, L::Info, "EOF occurred in server reading. (session# S1 bind# B1 )", P::Nothing},
        {"gateway s>c close", kGatewayServerToClient, kCloseFrame, L::Err, "exception occurred in server reading. err: " + kClose + kIds, P::EndNormally},
        {"gateway s>c write", kGatewayServerToClient, kBrokenPipe, L::Err, "exception occurred in client writing. err: write: broken pipe" + kIds, P::Nothing},
        {"gw:client s>l eof", kGwClientServerToLocal, kEof, L::Info, "EOF occurred in server reading. (session# S1  bind# B1 )", P::Cut},
        {"gw:client s>l close", kGwClientServerToLocal, kCloseFrame, L::Err, "exception occurred in server reading. err: " + kClose + kIds, P::EndNormally},
        {"gw:client s>l closed here", kGwClientServerToLocal, kClosedHere, L::Err, "exception occurred in server reading. err: use of closed network connection" + kIds, P::Cut},
        {"gw:client s>l write", kGwClientServerToLocal, kBrokenPipe, L::Err, "exception occurred in client writing. err: write: broken pipe" + kIds, P::Cut},
        {"gw:client l>s end", kGwClientLocalToServer, kSourceEnd, L::Info, "EOF occurred in client reading. (session# S1  bind# B1 )", P::EndNormally},
        {"gw:client l>s reset", kGwClientLocalToServer, kReset, L::Err, "exception occurred in client reading. err: read: connection reset by peer" + kIds, P::Cut},
        {"gw:client l>s write", kGwClientLocalToServer, kBrokenPipe, L::Err, "exception occurred in server writing. err: write: broken pipe" + kIds, P::Cut},
        {"gw:server c>r eof", kGwServerClientToResource, kEof, L::Info, "EOF occurred in client reading. (session# S1  bind# B1 )", P::Cut},
        {"gw:server c>r close", kGwServerClientToResource, kCloseFrame, L::Err, "exception occurred in client reading. err: " + kClose + kIds, P::EndNormally},
        {"gw:server c>r write", kGwServerClientToResource, kBrokenPipe, L::Err, "exception occurred in server writing. err: write: broken pipe" + kIds, P::Cut},
        {"gw:server r>c end", kGwServerResourceToClient, kSourceEnd, L::Info, "EOF occurred in server reading. (session# S1  bind# B1 )", P::EndNormally},
        {"gw:server r>c reset", kGwServerResourceToClient, kReset, L::Err, "exception occurred in server reading. err: read: connection reset by peer" + kIds, P::Cut},
        {"gw:server r>c write", kGwServerResourceToClient, kBrokenPipe, L::Err, "exception occurred in client writing. err: write: broken pipe" + kIds, P::Cut},
        {"server t>r eof", kServerTunnelToResource, kEof, L::Info, "EOF occurred in wsocket client reading. (session# S1  bind# B1 )", P::Cut},
        {"server t>r close", kServerTunnelToResource, kCloseFrame, L::Err, "exception occurred in wsocket client reading. err: " + kClose + kIds, P::EndNormally},
        {"server t>r closed here", kServerTunnelToResource, kClosedHere, L::Err, "exception occurred in wsocket client reading. err: use of closed network connection" + kIds, P::Nothing},
        {"server t>r write", kServerTunnelToResource, kBrokenPipe, L::Err, "exception occurred in tcp server writing. err: write: broken pipe" + kIds, P::Nothing},
        {"server r>t end", kServerResourceToTunnel, kSourceEnd, L::Info, "EOF occurred in tcp server reading. (session# S1  bind# B1 )", P::EndNormally},
        {"server r>t reset", kServerResourceToTunnel, kReset, L::Err, "exception occurred in tcp server reading. err: read: connection reset by peer" + kIds, P::Nothing},
        {"server r>t write", kServerResourceToTunnel, kBrokenPipe, L::Err, "exception occurred in wsocket client writing. err: write: broken pipe" + kIds, P::Nothing},
        {"client t>l eof", kClientTunnelToLocal, kEof, L::Dbg, "EOF occurred in client reading.", P::Cut},
        {"client t>l close", kClientTunnelToLocal, kCloseFrame, L::Dbg, "exception occurred in client reading. err: " + kClose, P::EndNormally},
        {"client t>l write", kClientTunnelToLocal, kBrokenPipe, L::Err, "exception occurred in server writing. err: write: broken pipe", P::Cut},
        {"client l>t end", kClientLocalToTunnel, kSourceEnd, L::Dbg, "EOF occurred in server reading. (session# S1 bind# B1 )", P::EndNormally},
        {"client l>t reset", kClientLocalToTunnel, kReset, L::Dbg, "exception occurred in server reading. err: read: connection reset by peer" + kIds, P::Cut},
        {"client l>t write", kClientLocalToTunnel, kBrokenPipe, L::Dbg, "exception occurred in client writing. err: write: broken pipe" + kIds, P::Cut},
    };
    setenv("HOME", ::testing::TempDir().c_str(), 1);  // the debug log file goes there
    // Logging is switched on for the table, since the Dbg rows must reach the console to be
    // compared, and switched back at the end so later tests are not affected.
    util::Init("gateway", "00", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session id as a direction that learns it late asks for it.
        const RelayIds ids{"", "B1", [] { return std::string("S1"); }};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Only this call runs between the start and end of the capture. The expectations come
        // afterwards, so their failure messages are not swallowed with the log.
        LogRelayEnd(c.d, ids, c.end);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(loggedOnce(out, err, c.level, c.line)) << out << err;
        // The action is asked for separately from the logging, so a row can fail on its text, on
        // its action or on both.
        EXPECT_EQ(ActionOf(c.d, c.end), c.passes);
    }
    util::Init("gateway", "00", false);
}

// A side that remembers how it was ended.
class Side : public StreamIntr {
public:
    // No data moves in these tests: a read gives 0 bytes and a write claims to take everything, so
    // Close and Reset are the only calls that leave a trace.
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void*, size_t len) override { return len; }
    void SetDeadline(net::Deadline) override {}
    void Close() override { ended.push_back("close"); }
    void Reset() override { ended.push_back("reset"); }
    // A list rather than a flag, so that a side ended twice, or both closed and reset, does not
    // match the expected single entry.
    std::vector<std::string> ended;
};

// The end travels away from the side that failed. When reading fails the sink still has to be
// told; when writing fails the sink is the broken one, so the source is told instead.
TEST(RelayDirections, AReadsEndGoesToTheSinksSideAFailedWriteToTheSources) {
    struct Sides {
        const char* name;
        const RelayDirection& d;
        const RelayEnd& end;
        // What each side must have recorded, in order. An empty list is a check too: that side
        // must not have been touched.
        std::vector<std::string> source, sink;
    };
    // Tracing the third row: a broken pipe on the way from local to server is a failed write whose
    // action is Cut, so the source records "reset" and the sink nothing. In the first row
    // EndNormally arrives at the sink as "close".
    const Sides cases[] = {
        {"close frame ends the sink normally", kGwClientServerToLocal, kCloseFrame, {}, {"close"}},
        {"a cut read resets the sink", kGwClientServerToLocal, kReset, {}, {"reset"}},
        {"a failed write cuts the source", kGwClientLocalToServer, kBrokenPipe, {"reset"}, {}},
        {"nothing passes nothing on", kServerResourceToTunnel, kReset, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New sides for each row, so an ending recorded in one cannot count in the next.
        Side source, sink;
        PassOnEnd(c.d, c.end, source, sink);
        EXPECT_EQ(source.ended, c.source);
        EXPECT_EQ(sink.ended, c.sink);
    }
}

}  // namespace
}  // namespace tq::core
