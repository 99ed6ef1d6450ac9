// The libcurl handles of requests that keep their connection
// (HttpClient::KeepConnection): one stays idle for the next such request,
// with its open connection and that connection's socket. Any thread may
// take and give handles; a taken handle is used by one thread.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace tq::net {

// A handle and the socket of the connection it holds, learnt as libcurl
// opens and closes it. Its address stays the same for the handle's life,
// since the connection's callbacks hold it.
struct KeptHandle {
    KeptHandle();
    ~KeptHandle();
    KeptHandle(const KeptHandle&) = delete;
    KeptHandle& operator=(const KeptHandle&) = delete;

    CURL* h;
    curl_socket_t sock = CURL_SOCKET_BAD;
};

// The idle handle when there is one, else a new one.
std::unique_ptr<KeptHandle> TakeKeptHandle();
// A handle back after a complete exchange; its options are cleared, its
// open connection stays. Only one stays idle: a burst leaves no idle
// connections behind at a server that counts them against its caps, and the
// process no more descriptors than its first such request did (a handle
// also holds its own wake-up pair).
void GiveKeptHandle(std::unique_ptr<KeptHandle> k);

// The options that make `k` keep its connection, set again for every
// request (a given handle has lost them).
void SetKeepOptions(KeptHandle& k);

}  // namespace tq::net
