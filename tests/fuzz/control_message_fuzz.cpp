// Control-message decoder on arbitrary ping payloads: it either refuses the
// payload or yields text members, and a message rebuilt from what it yields
// decodes to the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/tunnel/control_message.h"

namespace {

bool plain(const std::string& s) {
    for (unsigned char c : s)
        if (c == '"' || c == '\\' || c < 0x20) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    tq::core::ControlMessage m;
    try {
        m = tq::core::DecodeControlMessage(payload);
    } catch (const tq::core::ControlDecodeError&) {
        return 0;
    }
    const std::string a2 = m.Get("a2"), a3 = m.Get("a3");
    if (plain(a2) && plain(a3)) {
        auto back = tq::core::DecodeControlMessage(tq::core::ctl::B3(a3, a2));
        if (back.Code() != "b3" || back.Get("a2") != a2 || back.Get("a3") != a3 || back.m.size() != 3) std::abort();
    }
    try {
        auto f = tq::core::SplitB5(m.Get("a6"));
        if (plain(m.Get("a6")) && tq::core::DecodeControlMessage(tq::core::ctl::B5(f)).Get("a6").size() > m.Get("a6").size())
            std::abort();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
