// The role maps: text key -> value under a read-write lock. Any thread. Each
// operation holds the lock for one map operation only, and no callback runs
// I/O under it, so a task never holds two of these locks or one across a
// network operation. A map closed by its role's stop files nothing more:
// whoever meant to file a connection is told so and closes it, so no caller
// asks by hand whether the role is stopping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/tunnel/wsocket.h"
#include "schema/gateway_info.h"
#include "util/timefmt.h"

namespace tq::core {

template <typename V>
class Locker {
public:
    using Entry = std::pair<std::string, V>;

    std::optional<V> Get(const std::string& key) const {
        std::shared_lock lk(mu_);
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return it->second;
    }
    bool Has(const std::string& key) const {
        std::shared_lock lk(mu_);
        return m.count(key) != 0;
    }
    size_t Len() const {
        std::shared_lock lk(mu_);
        return m.size();
    }
    // False, filing nothing, once the map is closed.
    bool Set(const std::string& key, V value) {
        std::unique_lock lk(mu_);
        if (closed_) return false;
        m.insert_or_assign(key, std::move(value));
        return true;
    }
    // Inserts only when the key is free and the map open; false otherwise.
    bool Insert(const std::string& key, V value) {
        std::unique_lock lk(mu_);
        return !closed_ && m.try_emplace(key, std::move(value)).second;
    }
    // Files `value` under the first key `draw()` makes that is free, and
    // hands that key back; none once the map is closed. `draw` runs outside
    // the lock, once per try.
    template <typename D>
    std::optional<std::string> InsertFresh(D&& draw, V value) {
        for (;;) {
            std::string key = draw();
            std::unique_lock lk(mu_);
            if (closed_) return std::nullopt;
            if (m.try_emplace(key, std::move(value)).second) return key;
        }
    }
    // Files nothing from now on and hands back what the map holds; those
    // entries stay until they are deleted.
    std::vector<Entry> Close() {
        std::unique_lock lk(mu_);
        closed_ = true;
        return {m.begin(), m.end()};
    }
    bool Delete(const std::string& key) {
        std::unique_lock lk(mu_);
        return m.erase(key) != 0;
    }
    void Clear() {
        std::unique_lock lk(mu_);
        m.clear();
    }
    // Removes the entry and hands it back in one lock hold.
    std::optional<V> Take(const std::string& key) {
        std::unique_lock lk(mu_);
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        std::optional<V> v = std::move(it->second);
        m.erase(it);
        return v;
    }
    // Read-modify-write of one entry under the exclusive lock: `f` gets the
    // value (nullopt when absent) and may change, set or reset it (reset
    // removes the entry; once the map is closed, a value set where there was
    // none is dropped). `f` must not block.
    template <typename F>
    void Modify(const std::string& key, F&& f) {
        std::unique_lock lk(mu_);
        auto it = m.find(key);
        std::optional<V> v;
        if (it != m.end()) v = std::move(it->second);
        f(v);
        if (v) {
            if (it != m.end()) it->second = std::move(*v);
            else if (!closed_) m.emplace(key, std::move(*v));
        } else if (it != m.end()) {
            m.erase(it);
        }
    }
    // A copy of every entry, taken under the shared lock; walk it freely.
    std::vector<Entry> Entries() const {
        std::shared_lock lk(mu_);
        return {m.begin(), m.end()};
    }
    // The first entry that `pred(key, value)` accepts, searched under the
    // shared lock for the whole walk. `pred` must not block.
    template <typename P>
    std::optional<Entry> FindFirst(P&& pred) const {
        std::shared_lock lk(mu_);
        for (const auto& e : m)
            if (pred(e.first, e.second)) return e;
        return std::nullopt;
    }

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, V> m;
    bool closed_ = false;
};

// Super connections of a server agent, by gateway key: `m` holds the live
// connection, `t` when it was made. Ending a connection removes it from `m`
// only; its time stays in `t`. Once closed it files nothing more. Any
// thread.
class sLocker {
public:
    struct Entry {
        std::string key;
        WSocketPtr conn;
        std::optional<util::TimePoint> established;
    };

    // False, filing nothing, once closed.
    bool Add(const std::string& key, WSocketPtr conn, util::TimePoint established);
    std::optional<WSocketPtr> Get(const std::string& key) const;
    std::optional<util::TimePoint> Established(const std::string& key) const;
    // Removes the live connection; with `only` given, only when it is that one
    // (a newer connection under the same key stays).
    bool Delete(const std::string& key, const WSocketPtr& only = nullptr);
    size_t Len() const;
    std::vector<Entry> Entries() const;  // copy of `m` with the times of `t`
    // Files nothing from now on and hands back what is held.
    std::vector<Entry> Close();

private:
    std::vector<Entry> entriesLocked() const;

    mutable std::shared_mutex mu_;
    std::map<std::string, WSocketPtr> m;
    std::map<std::string, util::TimePoint> t;
    bool closed_ = false;
};

using gLocker = Locker<schema::GatewayInfo>;  // gateway key -> instance
using eLocker = Locker<int64_t>;              // gateway key -> failed dials

}  // namespace tq::core
