#include "core/tunnel/relay_direction.h"

#include "core/tunnel/relay.h"
#include "net/conn.h"
#include "util/panic.h"

namespace tq::core {

namespace {

bool is(const std::exception_ptr& failure, bool (*test)(const std::exception&)) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return test(e);
    } catch (...) {
        return false;
    }
}

bool refusal(const std::exception& e) { return dynamic_cast<const RelayRefusal*>(&e) != nullptr; }

bool closedHere(const std::exception& e) {
    const auto* n = dynamic_cast<const net::NetError*>(&e);
    return n && n->closed();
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
    const std::string session = ids.sessionNow ? ids.sessionNow() : ids.session;
    return util::JoinValues(" (session#", session, joined ? "bind#" : " bind#", ids.bind, ")");
}

}  // namespace

bool EndOfStream(const RelayEnd& end) {
    return end.kind == RelayEnd::Kind::SourceEnded ||
           (end.kind == RelayEnd::Kind::ReadFailed && net::IsEndOfStream(end.error));
}

void LogRelayEnd(const RelayDirection& d, const RelayIds& ids, const RelayEnd& end) {
    const bool withIds = d.ids != IdsForm::None;
    if (EndOfStream(end)) {
        std::string line = std::string("EOF occurred in ") + d.reads + " reading.";
        if (withIds) line += idsText(ids, d.ids == IdsForm::JoinedOnEof);
        return log(d.eof, line);
    }
    const bool write = end.kind == RelayEnd::Kind::WriteFailed;
    if (write && !d.writes) return log(d.writeFailure, util::FailureText(end.error));
    std::string line = util::JoinValues(std::string("exception occurred in ") + (write ? d.writes : d.reads) +
                                            (write ? " writing. err:" : " reading. err:"),
                                        util::FailureText(end.error));
    if (withIds) line += " " + idsText(ids, false);
    log(write ? d.writeFailure : d.readFailure, line);
}

PassOn ActionOf(const RelayDirection& d, const RelayEnd& end) {
    switch (end.kind) {
        case RelayEnd::Kind::SourceEnded: return d.sourceEnd;
        case RelayEnd::Kind::WriteFailed: return is(end.error, refusal) ? d.refused : d.writeFailed;
        case RelayEnd::Kind::ReadFailed: break;
    }
    if (EndedByCloseFrame(end)) return d.closeFrame;
    if (d.closedHereDecides && is(end.error, closedHere)) return PassOn::Nothing;
    return d.readFailed;
}

void Apply(PassOn how, WSocket& conn) {
    if (how == PassOn::EndNormally) conn.EndNormally();
    else if (how == PassOn::Cut) conn.Close();
}

void Apply(PassOn how, StreamIntr& s) {
    if (how == PassOn::EndNormally) s.Close();
    else if (how == PassOn::Cut) s.Reset();
}

}  // namespace tq::core
