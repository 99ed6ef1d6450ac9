#include "net/conn.h"

namespace tq::net {

bool IsEndOfStream(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NetError& e) {
        return e.eof();
    } catch (...) {
        return false;
    }
}

}  // namespace tq::net
