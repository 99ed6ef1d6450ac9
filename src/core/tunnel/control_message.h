// Control messages: the short JSON texts that agents and gateways exchange in
// ping frames. Builders write the fixed text form of each code; the decoder
// reads a payload back. Pure functions and value types, any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace tq::core {

// A payload that is not a JSON object of text members.
class ControlDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A decoded control message: member name (a1..a7) -> text.
struct ControlMessage {
    std::map<std::string, std::string> m;

    // The member's text; an absent member reads as the empty text.
    std::string Get(const std::string& key) const;
    void Set(const std::string& key, std::string value) { m[key] = std::move(value); }
    std::string Code() const { return Get("a1"); }
};

// Decodes one ping payload; throws ControlDecodeError.
ControlMessage DecodeControlMessage(const std::string& payload);

// The five fields that a b5 carries in a6, in their wire order.
struct B5Fields {
    std::string SessionId;
    std::string ClientId;
    std::string BindId;
    std::string GatewayID;
    std::string ResourceAddress;
};
// Splits a b5's a6 at "|"; fewer than five fields is a failure
// (std::invalid_argument), further fields are ignored.
B5Fields SplitB5(const std::string& a6);

// Builders: the exact text of each code, members in their fixed order. Values
// are not escaped; ids, keys and names never hold a quote or a backslash.
namespace ctl {
std::string B1(const std::string& bindId);
std::string B2(const std::string& bindId);
std::string B3(const std::string& sessionId, const std::string& bindId);
std::string B4(const std::string& bindId, const std::string& clientId, const std::string& gwKey);
std::string B5(const B5Fields& f);
std::string B6(const std::string& bindId, const std::string& gwKey);
std::string B7(const std::string& sessionId, const std::string& bindId);
std::string C2(const std::string& bindId);
std::string C3(const std::string& bindId);
std::string C4(const std::string& sessionId, const std::string& bindId);
std::string D0(const std::string& bindId);
std::string D1(const std::string& fileName, const std::string& bindId);
std::string D2(const std::string& bindId);
std::string D3(const std::string& fileSize, const std::string& bindId);
std::string E1(const std::string& bindId);
std::string E2(const std::string& newFileName, const std::string& bindId);
}  // namespace ctl

// Operation types of a dial, sent in the settings, never as a code.
inline constexpr const char* OP_TCP = "b0";
inline constexpr const char* OP_UPLOAD = "c0";
inline constexpr const char* OP_DOWNLOAD = "c1";

// Reaction of one handler to one code.
using CodeHandler = std::function<void(const ControlMessage&)>;
using CodeTable = std::map<std::string, CodeHandler>;

// Spaces the lines about malformed messages of one connection: at most one
// per second, so a peer repeating them cannot flood the log. Any thread.
class MalformedLogLimit {
public:
    // True when a line may be written now (and counts it as written).
    bool Admit();

private:
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The common handling of a ping payload by the agents' and gateways'
// handlers: an empty payload (a keepalive) is ignored; an undecodable one is
// logged with ErrLog; otherwise the code's entry of `table` runs, and a code
// without an entry is ignored. A failure escaping the entry is reported by
// PanicRecovery under `caller`. With `limit`, undecodable payloads are
// logged only as often as it admits. Never throws.
void DispatchControl(const std::string& payload, const CodeTable& table, const std::string& caller,
                     MalformedLogLimit* limit = nullptr);

// The first two steps of that handling, for handlers that look at a message
// before its code: nullopt for an empty or undecodable payload (the latter
// logged with ErrLog).
std::optional<ControlMessage> ParsePing(const std::string& payload, MalformedLogLimit* limit = nullptr);

}  // namespace tq::core
