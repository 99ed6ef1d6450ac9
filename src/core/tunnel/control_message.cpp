/*
 * Turns control messages into flat JSON texts and back, and routes a received one to its handler.
 * Outgoing texts are put together by build; incoming ones go through DecodeControlMessage, whose
 * failures ParsePing turns into a log line and an empty result. DispatchControl then looks the
 * code up in the caller's table. The only state kept between calls is the last admitted time in a
 * MalformedLogLimit, under its own mutex.
 */
#include "core/tunnel/control_message.h"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

using Member = std::pair<const char*, const std::string*>;

// The members are borrowed pointers read only during this call, so a builder may pass the address
// of a local. They follow a1 in list order: B3 with s1 and b9 gives
// {"a1":"b3","a3":"s1","a2":"b9"}.
std::string build(const char* code, std::initializer_list<Member> members) {
    std::string out = "{\"a1\":\"";
    out += code;
    out += '"';
    for (const auto& [key, value] : members) {
        out += ",\"";
        out += key;
        out += "\":\"";
        out += *value;
        out += '"';
    }
    out += '}';
    return out;
}

const char* kindName(nlohmann::json::value_t t) {
    using V = nlohmann::json::value_t;
    switch (t) {
        case V::null: return "null";
        case V::boolean: return "bool";
        case V::array: return "array";
        case V::object: return "object";
        case V::string: return "string";
        default: return "number";
    }
}

}  // namespace

std::string ControlMessage::Get(const std::string& key) const {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

ControlMessage DecodeControlMessage(const std::string& payload) {
    nlohmann::json j;
    try {
        // parse_error derives from the library's general exception, so its handler has to stand
        // first. Both end as ControlDecodeError, the one type ParsePing catches.
        j = nlohmann::json::parse(payload);
    } catch (const nlohmann::json::parse_error& e) {
        throw ControlDecodeError("control message is not JSON: invalid text at byte " +
                                 std::to_string(e.byte));
    } catch (const nlohmann::json::exception&) {
        // The reader also refuses numbers it cannot hold; none belongs in a message.
        throw ControlDecodeError("control message holds a number out of range");
    }
    // A bare 5 or [] is valid JSON and parses, so the top-level type needs its own check.
    if (!j.is_object())
        throw ControlDecodeError(std::string("control message is not an object: got ") +
                                 kindName(j.type()));
    ControlMessage msg;
    for (auto& [key, value] : j.items()) {
        // One member that is not text rejects the whole message; nothing decoded so far is handed
        // back.
        if (!value.is_string())
            throw ControlDecodeError("control message member \"" + key + "\" is " +
                                     kindName(value.type()) + ", not text");
        msg.m[key] = value.get<std::string>();
    }
    return msg;
}

// Only the fifth field may run to the end of the text. So s|c|b|g| is accepted with an empty fifth
// field, s|c|b|g throws because the fourth bar is absent, and s|c|b|g|r|x yields r as the fifth.
B5Fields SplitB5(const std::string& a6) {
    std::string parts[5];
    size_t start = 0;
    for (int i = 0; i < 5; ++i) {
        size_t bar = a6.find('|', start);
        if (bar == std::string::npos) {
            if (i < 4) throw std::invalid_argument("b5 carries fewer than five fields: " + a6);
            bar = a6.size();
        }
        parts[i] = a6.substr(start, bar - start);
        start = bar + 1;
    }
    return {parts[0], parts[1], parts[2], parts[3], parts[4]};
}

namespace ctl {
std::string B1(const std::string& b) { return build("b1", {{"a2", &b}}); }
std::string B2(const std::string& b) { return build("b2", {{"a2", &b}}); }
std::string B3(const std::string& s, const std::string& b) {
    return build("b3", {{"a3", &s}, {"a2", &b}});
}
std::string B4(const std::string& b, const std::string& c, const std::string& k) {
    return build("b4", {{"a2", &b}, {"a4", &c}, {"a5", &k}});
}
std::string B5(const B5Fields& f) {
    // The join order must stay the one in which SplitB5 fills B5Fields, since the fields travel
    // without names.
    std::string a6 = f.SessionId + "|" + f.ClientId + "|" + f.BindId + "|" + f.GatewayID + "|" +
                     f.ResourceAddress;
    return build("b5", {{"a6", &a6}});
}
std::string B6(const std::string& b, const std::string& k) {
    return build("b6", {{"a2", &b}, {"a5", &k}});
}
std::string B7(const std::string& s, const std::string& b) {
    return build("b7", {{"a3", &s}, {"a2", &b}});
}
std::string C2(const std::string& b) { return build("c2", {{"a2", &b}}); }
std::string C3(const std::string& b) { return build("c3", {{"a2", &b}}); }
std::string C4(const std::string& s, const std::string& b) {
    return build("c4", {{"a3", &s}, {"a2", &b}});
}
std::string D0(const std::string& b) { return build("d0", {{"a2", &b}}); }
std::string D1(const std::string& n, const std::string& b) {
    return build("d1", {{"a6", &n}, {"a2", &b}});
}
std::string D2(const std::string& b) { return build("d2", {{"a2", &b}}); }
std::string D3(const std::string& z, const std::string& b) {
    return build("d3", {{"a6", &z}, {"a2", &b}});
}
std::string E1(const std::string& b) { return build("e1", {{"a2", &b}}); }
std::string E2(const std::string& n, const std::string& b) {
    return build("e2", {{"a6", &n}, {"a2", &b}});
}
}  // namespace ctl

bool MalformedLogLimit::Admit() {
    constexpr auto kSpacing = std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    // A refused call leaves last_ alone, so steady repeats still get a line through: of calls at
    // 0, 0.4, 0.9 and 1.0 seconds, the first and last are admitted.
    if (last_ && now - *last_ < kSpacing) return false;
    last_ = now;
    return true;
}

std::optional<ControlMessage> ParsePing(const std::string& payload, MalformedLogLimit* limit) {
    if (payload.empty()) return std::nullopt;
    try {
        return DecodeControlMessage(payload);
    } catch (const ControlDecodeError& e) {
        // Admit is asked only for an undecodable payload, so good messages never use up the
        // allowance; with no limit given, each failure is logged.
        if (!limit || limit->Admit()) util::ErrLog(e);
        return std::nullopt;
    }
}

void DispatchControl(const std::string& payload, const CodeTable& table, const std::string& caller,
                     MalformedLogLimit* limit) {
    try {
        auto msg = ParsePing(payload, limit);
        if (!msg) return;
        // A message without a1 is looked up under the empty text, and so is ignored unless the
        // table has such an entry.
        auto it = table.find(msg->Code());
        if (it != table.end()) it->second(*msg);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), caller);
    }
}

}  // namespace tq::core
