#include "net/http_kept.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace tq::net {

namespace {

// A kept connection idle longer than this is not used again; well below the
// idle limits servers commonly have, so a reused one is rarely closed under it.
constexpr long kKeptIdleSeconds = 5;

class Idle {
public:
    std::unique_ptr<KeptHandle> Take() {
        std::lock_guard lk(mu_);
        return std::move(idle_);
    }
    // False when one is idle already.
    bool Keep(std::unique_ptr<KeptHandle>& k) {
        std::lock_guard lk(mu_);
        if (idle_) return false;
        idle_ = std::move(k);
        return true;
    }

private:
    std::mutex mu_;
    std::unique_ptr<KeptHandle> idle_;
};

Idle& idle() {
    static auto* kept = new Idle;  // never destroyed: handles may be in use at exit
    return *kept;
}

int onSocketOpened(void* kept, curl_socket_t fd, curlsocktype) {
    static_cast<KeptHandle*>(kept)->sock = fd;
    return CURL_SOCKOPT_OK;
}

int onSocketClosed(void* kept, curl_socket_t fd) {
    auto* k = static_cast<KeptHandle*>(kept);
    if (k->sock == fd) k->sock = CURL_SOCKET_BAD;
    return ::close(fd);
}

// Called as the exchange goes on, after each read among others: whatever
// has arrived is acknowledged now, and acknowledgements go out as the
// answer is read until this side sends again. A kept connection has left
// the kernel's quick acknowledgements of a new one behind, so a service
// that writes an answer in two sends, with Nagle's algorithm on its side,
// held the second until our delayed ACK of the first went out, some 40 ms
// per question.
int ackWhatArrived(void* kept, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (curl_socket_t fd = static_cast<KeptHandle*>(kept)->sock; fd != CURL_SOCKET_BAD) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    return 0;
}

}  // namespace

KeptHandle::KeptHandle() : h(curl_easy_init()) {}

KeptHandle::~KeptHandle() {
    if (h) curl_easy_cleanup(h);  // may close the connection through onSocketClosed
}

std::unique_ptr<KeptHandle> TakeKeptHandle() {
    auto k = idle().Take();
    return k ? std::move(k) : std::make_unique<KeptHandle>();
}

void GiveKeptHandle(std::unique_ptr<KeptHandle> k) {
    curl_easy_reset(k->h);
    idle().Keep(k);  // else `k` ends here, with its connection
}

void SetKeepOptions(KeptHandle& k) {
    curl_easy_setopt(k.h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(k.h, CURLOPT_MAXAGE_CONN, kKeptIdleSeconds);
    curl_easy_setopt(k.h, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
    curl_easy_setopt(k.h, CURLOPT_SOCKOPTDATA, &k);
    curl_easy_setopt(k.h, CURLOPT_CLOSESOCKETFUNCTION, onSocketClosed);
    curl_easy_setopt(k.h, CURLOPT_CLOSESOCKETDATA, &k);
    curl_easy_setopt(k.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(k.h, CURLOPT_XFERINFOFUNCTION, ackWhatArrived);
    curl_easy_setopt(k.h, CURLOPT_XFERINFODATA, &k);
}

}  // namespace tq::net
