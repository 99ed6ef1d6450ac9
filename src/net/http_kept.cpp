#include "net/http_kept.h"

#include <mutex>

namespace tq::net {

namespace {

// A client's admission asks its token and group questions at once, each on
// a connection of its own.
constexpr long kKeptConnections = 2;

class Idle {
public:
    std::unique_ptr<KeptMulti> Take() {
        std::lock_guard lk(mu_);
        return std::move(idle_);
    }
    // False when one is idle already.
    bool Keep(std::unique_ptr<KeptMulti>& k) {
        std::lock_guard lk(mu_);
        if (idle_) return false;
        idle_ = std::move(k);
        return true;
    }

private:
    std::mutex mu_;
    std::unique_ptr<KeptMulti> idle_;
};

Idle& idle() {
    static auto* kept = new Idle;  // never destroyed: handles may be in use at exit
    return *kept;
}

}  // namespace

KeptMulti::KeptMulti() : m(curl_multi_init()) {
    if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kKeptConnections);
}

KeptMulti::~KeptMulti() {
    for (CURL* e : easies) curl_easy_cleanup(e);
    if (m) curl_multi_cleanup(m);  // closes its connections
}

std::unique_ptr<KeptMulti> TakeKeptMulti() {
    auto k = idle().Take();
    return k ? std::move(k) : std::make_unique<KeptMulti>();
}

void GiveKeptMulti(std::unique_ptr<KeptMulti> k) {
    idle().Keep(k);  // else `k` ends here, with its connections
}

}  // namespace tq::net
