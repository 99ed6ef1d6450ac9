/*
 * Sorts the ways a direction can end and turns each, through the direction's table, into a log
 * line and an action. Failed and Read reduce an exception or a read end to a kind, a cause and a
 * text; LogRelayEnd and ActionOf then work from that value and the table, and Apply carries the
 * chosen action out on a connection or stream.
 */
#include "core/tunnel/relay_direction.h"

#include "net/conn.h"
#include "net/ws/error.h"

namespace tq::core {

namespace {

RelayEnd::Cause causeOf(const std::exception& e) {
    using C = RelayEnd::Cause;
    // For a network error an end of stream is tested before a close made here, so it wins when
    // both hold.
    if (const auto* n = dynamic_cast<const net::NetError*>(&e))
        return n->eof() ? C::EndOfStream : n->closed() ? C::ClosedHere : C::Failure;
    if (dynamic_cast<const RelayRefusal*>(&e)) return C::Refused;
    if (dynamic_cast<const net::ws::CloseError*>(&e)) return C::CloseFrame;
    return C::Failure;
}

void log(util::LogKind level, const std::string& line) {
    switch (level) {
        case util::LogKind::Dbg: return util::DbgLog(line);
        case util::LogKind::Err: return util::ErrLog(line);
        default: return util::InfoLog(line);
    }
}

// The ids as the lines have always joined them: the log joins its values
// with one space, and the texts around the ids bring their own.
std::string idsText(const RelayIds& ids, bool joined) {
    // The function, when set, wins over the stored id, so a session paired during the relay shows
    // up in later lines.
    const std::string session = ids.sessionNow ? ids.sessionNow() : ids.session;
    // For session 7 and bind 3 the joined form is " (session# 7 bind# 3 )"; the other has two
    // spaces before "bind#".
    return util::JoinValues(" (session#", session, joined ? "bind#" : " bind#", ids.bind, ")");
}

}  // namespace

RelayEnd RelayEnd::Failed(Kind kind, const std::exception& e) {
    const auto* close = dynamic_cast<const net::ws::CloseError*>(&e);
    return {kind, causeOf(e), e.what(), close ? close->code() : 0};
}

// The kind is ReadFailed even for an end of stream; only the cause tells them apart, which is why
// EndOfStream looks at both.
RelayEnd RelayEnd::Read(const net::ws::ReadEnd& end) {
    using R = net::ws::ReadEnd::Kind;
    const Cause cause = end.kind() == R::CloseFrame    ? Cause::CloseFrame
                        : end.kind() == R::EndOfStream ? Cause::EndOfStream
                                                       : Cause::ClosedHere;
    return {Kind::ReadFailed, cause, end.what(), end.code()};
}

// A write that failed with the cause EndOfStream does not count, nor does a close frame: both are
// logged as exceptions.
bool EndOfStream(const RelayEnd& end) {
    return end.kind == RelayEnd::Kind::SourceEnded ||
           (end.kind == RelayEnd::Kind::ReadFailed && end.cause == RelayEnd::Cause::EndOfStream);
}

void LogRelayEnd(const RelayDirection& d, const RelayIds& ids, const RelayEnd& end) {
    const bool withIds = d.ids != IdsForm::None;
    if (EndOfStream(end)) {
        std::string line = std::string("EOF occurred in ") + d.reads + " reading.";
        if (withIds) line += idsText(ids, d.ids == IdsForm::JoinedOnEof);
        return log(d.eof, line);
    }
    const bool write = end.kind == RelayEnd::Kind::WriteFailed;
    // This line carries no ids, whatever the table's `ids` says.
    if (write && !d.writes) return log(d.writeFailure, end.text);
    std::string line = util::JoinValues(std::string("exception occurred in ") + (write ? d.writes : d.reads) +
                                            (write ? " writing. err:" : " reading. err:"),
                                        end.text);
    if (withIds) line += " " + idsText(ids, false);
    log(write ? d.writeFailure : d.readFailure, line);
}

PassOn ActionOf(const RelayDirection& d, const RelayEnd& end) {
    switch (end.kind) {
        case RelayEnd::Kind::SourceEnded: return d.sourceEnd;
        // A refusal is told apart from other failed writes, as the sink's side is still sound and
        // the source may need another answer.
        case RelayEnd::Kind::WriteFailed: return end.cause == RelayEnd::Cause::Refused ? d.refused : d.writeFailed;
        case RelayEnd::Kind::ReadFailed: break;
    }
    // A tunnel connection that ended without a close frame falls through to `readFailed`, though
    // it is logged as an EOF. A close made here does the same unless `closedHereDecides` is set.
    if (end.cause == RelayEnd::Cause::CloseFrame) return d.closeFrame;
    if (d.closedHereDecides && end.cause == RelayEnd::Cause::ClosedHere) return PassOn::Nothing;
    return d.readFailed;
}

// PassOn::Nothing matches neither branch and leaves the connection as it is.
void Apply(PassOn how, WSocket& conn) {
    if (how == PassOn::EndNormally) conn.EndNormally();
    else if (how == PassOn::Cut) conn.Close();
}

void Apply(PassOn how, StreamIntr& s) {
    if (how == PassOn::EndNormally) s.Close();
    else if (how == PassOn::Cut) s.Reset();
}

}  // namespace tq::core
