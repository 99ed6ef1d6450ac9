// The libcurl multi handles that carry requests (HttpExchanges), with what a
// request leaves in them for the next: the connections of requests that keep
// theirs (HttpClient::KeepConnection) and easy handles to use again. One
// stays idle for the next caller. Any thread may take and give them; a taken
// one is used by one thread.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <vector>

namespace tq::net {

struct KeptMulti {
    KeptMulti();
    ~KeptMulti();
    KeptMulti(const KeptMulti&) = delete;
    KeptMulti& operator=(const KeptMulti&) = delete;

    CURLM* m;
    std::vector<CURL*> easies;  // reset, for the next requests
};

// The idle one when there is one, else a new one.
std::unique_ptr<KeptMulti> TakeKeptMulti();
// One back with no request in it; its open connections stay. Only one stays
// idle, holding at most as many connections as an admission asks questions
// at once (two): a burst leaves no more idle connections behind at a server
// that counts them against its caps, and the process no more descriptors
// than one admission's requests held (a multi handle also holds its own
// wake-up pair).
void GiveKeptMulti(std::unique_ptr<KeptMulti> k);

// A kept connection idle longer than this is not used again; well below the
// idle limits servers commonly have, so a reused one is rarely closed under
// a request.
inline constexpr long KEPT_IDLE_SECONDS = 5;

}  // namespace tq::net
