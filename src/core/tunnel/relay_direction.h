// What one relay direction says when it ends and what its end does to the
// other side, as a table per direction (`RelayDirection`): the directions
// differ only in these data. `Relay` logs every end and failed write from
// the table; the role that owns the direction asks `ActionOf` how it ended
// and passes that on with `PassOnEnd` (or its own teardown), at the point
// where its first end decides. Plain data and free functions: any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/tunnel/stream_intr.h"
#include "core/tunnel/wsocket.h"
#include "net/ws/read_end.h"
#include "util/log.h"

namespace tq::core {

// How one direction ended, or (with `WriteFailed` and a policy that goes on)
// a write that failed on the way. Its cause is told where it ended, so that
// nothing asks a failure again: a tunnel's every end passes through here.
struct RelayEnd {
    // A clean end of the source, a read that ended otherwise (a tunnel
    // connection's close frame among them, as its lines say), a failed write.
    enum class Kind { SourceEnded, ReadFailed, WriteFailed };
    // The peer's close frame, an end of stream, the connection closed here,
    // a sink that refuses more (RelayRefusal), or any other failure.
    enum class Cause : uint8_t { Failure, CloseFrame, EndOfStream, ClosedHere, Refused };
    Kind kind = Kind::ReadFailed;
    Cause cause = Cause::Failure;
    std::string text = "unknown error";  // what the lines say of it
    int closeCode = 0;                   // a close frame's

    static RelayEnd SourceEnd() { return {Kind::SourceEnded, Cause::EndOfStream, {}}; }
    // A failure caught as `e`, or one of no exception class, by its text.
    static RelayEnd Failed(Kind kind, const std::exception& e);
    static RelayEnd Failed(Kind kind, std::string text) { return {kind, Cause::Failure, std::move(text)}; }
    // How a tunnel connection's reading ended.
    static RelayEnd Read(const net::ws::ReadEnd& end);
};

// What an end does to a side: nothing, an end the far agent reads as
// complete (a close frame, a clean end of stream), or a cut it reads as
// broken (a close without a close frame, a reset).
enum class PassOn : uint8_t { Nothing, EndNormally, Cut };

// How the session and bind ids follow a line: not at all,
// " (session# S  bind# B )" on every line, or so on the failures and
// " (session# S bind# B )" on the end-of-stream line.
enum class IdsForm : uint8_t { None, Spaced, JoinedOnEof };

// A sink that will take nothing more from its source (a hold that is full):
// not a failure of the far side, so the table's `refused` tells the source.
class RelayRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RelayDirection {
    // "EOF occurred in <reads> reading." and "exception occurred in <reads>
    // reading. err: ...".
    const char* reads;
    // "exception occurred in <writes> writing. err: ..."; null: a failed
    // write is logged as its failure's text alone.
    const char* writes;
    util::LogKind eof = util::LogKind::Info;
    util::LogKind readFailure = util::LogKind::Err;
    util::LogKind writeFailure = util::LogKind::Err;
    IdsForm ids = IdsForm::Spaced;
    // What each end does to the side across from the one that ended: the
    // sink's side for the ends of reading, the source's for a failed write.
    // A tunnel connection only ends in a close frame or a failed read.
    PassOn closeFrame = PassOn::Nothing;
    PassOn sourceEnd = PassOn::Nothing;
    PassOn readFailed = PassOn::Nothing;
    PassOn writeFailed = PassOn::Nothing;
    PassOn refused = PassOn::Nothing;
    // A read that failed because the connection was closed here passes
    // nothing on: the teardown that closed it decides.
    bool closedHereDecides = false;
};

struct RelayIds {
    RelayIds() = default;
    RelayIds(std::string s, std::string b, std::function<std::string()> now = nullptr)
        : session(std::move(s)), bind(std::move(b)), sessionNow(std::move(now)) {}

    std::string session;
    std::string bind;
    // Set where the session is paired during the relay: asked at each line.
    std::function<std::string()> sessionNow;
};

// The end of stream of a direction: a stream's clean end, or a tunnel
// connection that ended without a close frame.
bool EndOfStream(const RelayEnd& end);
// The direction's line for an end or a failed write, at the table's level.
void LogRelayEnd(const RelayDirection& d, const RelayIds& ids, const RelayEnd& end);
// What the table says `end` does to the side across.
PassOn ActionOf(const RelayDirection& d, const RelayEnd& end);

void Apply(PassOn how, WSocket& conn);    // a close frame then the close, or the close alone
void Apply(PassOn how, StreamIntr& s);    // the close, or a reset

// Passes `end` on as the table says: a read's end to the sink's side, a
// failed write to the source's.
template <typename Source, typename Sink>
void PassOnEnd(const RelayDirection& d, const RelayEnd& end, Source& source, Sink& sink) {
    const PassOn how = ActionOf(d, end);
    if (end.kind == RelayEnd::Kind::WriteFailed) Apply(how, source);
    else Apply(how, sink);
}

}  // namespace tq::core
