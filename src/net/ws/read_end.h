// ReadEnd: how reading a connection ended when nothing failed: the peer's
// close frame, the end of the stream without one, or the connection closed
// here. These are the expected ends of every connection, so the reading
// interface returns them instead of throwing; `Throw` gives the exception
// that callers wanting one have always caught.
#pragma once

#include <cstdint>
#include <string>

#include "net/conn.h"

namespace tq::net::ws {

class ReadEnd {
public:
    enum class Kind : uint8_t { CloseFrame, EndOfStream, ClosedHere };

    // `code` is 1005 when the frame carried none.
    static ReadEnd CloseFrame(int code, std::string text);
    // From the network's own failure (end of stream or closed here).
    static ReadEnd Network(const NetError& e);
    static ReadEnd EndOfStream();  // the stream ended inside a frame

    Kind kind() const { return kind_; }
    int code() const { return code_; }                   // of a close frame, else 0
    const std::string& text() const { return text_; }    // a close frame's reason
    // The end as the exception would say it ("websocket: close 1000 (normal)",
    // "unexpected EOF", the network's text for a close here).
    const std::string& what() const { return what_; }
    // The exception the end stands for: CloseError, or NetError (Eof, Closed).
    [[noreturn]] void Throw() const;

private:
    ReadEnd(Kind kind, int code, std::string text, std::string what)
        : kind_(kind), code_(code), text_(std::move(text)), what_(std::move(what)) {}

    Kind kind_;
    int code_;
    std::string text_;
    std::string what_;
};

}  // namespace tq::net::ws
