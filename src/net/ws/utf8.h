// Utf8Check: whether a text message is valid UTF-8, fed piece by piece as
// the message is read, so a fault is found at its first byte. Used by the
// connection's one reading thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tq::net::ws {

class Utf8Check {
public:
    // False at the first byte that no valid UTF-8 text can hold there
    // (overlong forms, surrogates and code points past U+10FFFF included).
    bool Feed(const uint8_t* p, size_t n);
    // No sequence is left unfinished.
    bool Complete() const { return need_ == 0; }
    void Reset() { *this = Utf8Check{}; }

private:
    int need_ = 0;  // continuation bytes still due
    uint8_t lo_ = 0x80, hi_ = 0xBF;  // range of the next continuation byte
};

}  // namespace tq::net::ws
