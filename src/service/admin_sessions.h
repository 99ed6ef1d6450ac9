// The admin page's sign-ins: session values handed out as a cookie (random,
// kept here only, ending after a while or at sign-out; never the admin
// token), and a bound on wrong credentials. Any thread: one mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tq::service {

class AdminSessions {
public:
    static constexpr int64_t kLifetimeSeconds = 8 * 3600;
    static constexpr size_t kMaxSessions = 64;  // the oldest goes first
    // Wrong credentials allowed within any 60 s; beyond that every try is
    // refused, right or wrong, until the oldest of them is a minute old.
    static constexpr size_t kWrongPerMinute = 10;

    std::string Open();                       // a new session value
    bool Valid(const std::string& value);     // known and not expired
    void Close(const std::string& value);
    // Whether a credential may be tried now; Wrong() counts a failed one.
    bool MayTry();
    void Wrong();

private:
    std::mutex mu_;
    std::map<std::string, int64_t> expires_;  // by the SHA-256 of the value
    std::deque<int64_t> wrong_;  // times of the latest wrong tries
};

}  // namespace tq::service
