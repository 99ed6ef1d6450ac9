/*
 * Keeps a server agent's live connections and their start times in two maps under one lock, which
 * changes them together when a connection is filed.
 */
#include "core/tunnel/locker.h"

namespace tq::core {

bool sLocker::Add(const std::string& key, WSocketPtr conn, util::TimePoint established) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    m.insert_or_assign(key, std::move(conn));
    t.insert_or_assign(key, established);
    return true;
}

std::optional<WSocketPtr> sLocker::Get(const std::string& key) const {
    std::shared_lock lk(mu_);
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::optional<util::TimePoint> sLocker::Established(const std::string& key) const {
    std::shared_lock lk(mu_);
    auto it = t.find(key);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

// The comparison and the erase share one exclusive hold, so no newer connection can slip in
// between. The connection itself is not closed here.
bool sLocker::Delete(const std::string& key, const WSocketPtr& only) {
    std::unique_lock lk(mu_);
    auto it = m.find(key);
    if (it == m.end() || (only && it->second != only)) return false;
    m.erase(it);
    return true;
}

size_t sLocker::Len() const {
    std::shared_lock lk(mu_);
    return m.size();
}

std::vector<sLocker::Entry> sLocker::Entries() const {
    std::shared_lock lk(mu_);
    return entriesLocked();
}

// Flag and copy are made in one exclusive hold: a concurrent Add is either in the returned list or
// refused.
std::vector<sLocker::Entry> sLocker::Close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    return entriesLocked();
}

// The caller must already hold mu_; it is not recursive, so this must not lock it again.
std::vector<sLocker::Entry> sLocker::entriesLocked() const {
    std::vector<Entry> out;
    out.reserve(m.size());
    for (const auto& [key, conn] : m) {
        auto it = t.find(key);
        out.push_back({key, conn, it == t.end() ? std::nullopt : std::optional(it->second)});
    }
    return out;
}

}  // namespace tq::core
