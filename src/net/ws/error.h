// Errors of the WebSocket layer. Failures of the network connection itself
// stay net::NetError; these carry protocol, usage and handshake failures.
#pragma once

#include <stdexcept>
#include <string>

#include "net/http_header.h"

namespace tq::net::ws {

// A protocol violation or a refused operation ("websocket: ..." texts).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A message or its inflated form passed the read limit.
class LimitError : public Error {
public:
    using Error::Error;
};

// "websocket: close <code> (<name>): <text>", the text of a close frame.
std::string CloseText(int code, const std::string& text);

// The peer sent a close frame; `code` is 1005 when it carried none.
class CloseError : public Error {
public:
    CloseError(int code, std::string text);
    int code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    int code_;
    std::string text_;
};

// The opening handshake failed; when the peer answered over HTTP, `status`
// and `body` hold its response (status 0 when no response was read), and
// `bodyError` says why the body could not be read whole (empty when it was).
class HandshakeError : public Error {
public:
    HandshakeError(const std::string& what, int status = 0, std::string body = {},
                   Header headers = {}, std::string bodyError = {})
        : Error(what),
          status_(status),
          body_(std::move(body)),
          headers_(std::move(headers)),
          bodyError_(std::move(bodyError)) {}
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    const Header& headers() const { return headers_; }
    const std::string& bodyError() const { return bodyError_; }

private:
    int status_;
    std::string body_;
    Header headers_;
    std::string bodyError_;
};

}  // namespace tq::net::ws
