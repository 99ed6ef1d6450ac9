#include "net/ws/utf8.h"

namespace tq::net::ws {

bool Utf8Check::Feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (need_ > 0) {
            if (b < lo_ || b > hi_) return false;
            lo_ = 0x80;
            hi_ = 0xBF;
            --need_;
        } else if (b < 0x80) {
        } else if (b >= 0xC2 && b <= 0xDF) {
            need_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need_ = 2;
            if (b == 0xE0) lo_ = 0xA0;  // overlong below U+0800
            if (b == 0xED) hi_ = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need_ = 3;
            if (b == 0xF0) lo_ = 0x90;  // overlong below U+10000
            if (b == 0xF4) hi_ = 0x8F;  // past U+10FFFF
        } else {
            return false;  // a continuation byte first, C0/C1, or F5..FF
        }
    }
    return true;
}

}  // namespace tq::net::ws
