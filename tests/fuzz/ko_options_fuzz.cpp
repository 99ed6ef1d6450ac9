// "ko-options" reader on arbitrary header values: it refuses the value or
// yields a settings record, and the header written from that record reads
// back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/tunnel/upgrade_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    tq::conf::Config c;
    try {
        c = tq::core::ParseKoOptions(value);
    } catch (const std::exception&) {
        return 0;
    }
    const std::string text = c.JSONText();
    if (tq::core::ParseKoOptions(tq::core::KoOptions(c)).JSONText() != text) std::abort();
    return 0;
}
