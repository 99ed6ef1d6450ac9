/*
 * Builds the ways a connection's reading can end and turns a stored one back into the exception it
 * stands for.
 */
#include "net/ws/read_end.h"

#include "net/ws/error.h"

namespace tq::net::ws {

// The message is built before `text` is moved into the result; the other way round it would be
// made from an emptied string.
ReadEnd ReadEnd::CloseFrame(int code, std::string text) {
    std::string what = CloseText(code, text);
    return ReadEnd(Kind::CloseFrame, code, std::move(text), std::move(what));
}

ReadEnd ReadEnd::Network(const NetError& e) {
    return ReadEnd(e.closed() ? Kind::ClosedHere : Kind::EndOfStream, 0, {}, e.what());
}

ReadEnd ReadEnd::EndOfStream() { return ReadEnd(Kind::EndOfStream, 0, {}, "unexpected EOF"); }

void ReadEnd::Throw() const {
    switch (kind_) {
        case Kind::CloseFrame: throw CloseError(code_, text_);
        case Kind::EndOfStream: throw NetError(NetError::Kind::Eof, what_);
        case Kind::ClosedHere: break;
    }
    // Reached by ClosedHere through its `break`; the other kinds have thrown already.
    throw NetError(NetError::Kind::Closed, what_);
}

}  // namespace tq::net::ws
