/*
 * Gathers small writes into one string and empties it again, keeping a modest capacity for reuse.
 */
#include "net/conn.h"

namespace tq::net {

void HoldBytes(std::string& held, const iovec* iov, int count) {
    for (int i = 0; i < count; ++i) held.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
}

void ClearHeld(std::string& held) {
    constexpr size_t kKeep = 64 * 1024;
    // clear() would keep the capacity, so a string grown past 64 KiB is swapped with a temporary
    // that frees the memory.
    if (held.capacity() > kKeep) std::string().swap(held);
    else held.clear();
}

}  // namespace tq::net
