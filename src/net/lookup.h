// Name resolution whose wait can be bounded and stopped: getaddrinfo has no
// time-out of its own, so it runs on a task and the caller waits for its
// answer. Any thread.
#pragma once

#include <netdb.h>

#include <memory>
#include <stop_token>
#include <string>

#include "net/conn.h"

namespace tq::net {

struct AddrInfoFree {
    void operator()(addrinfo* a) const {
        if (a) freeaddrinfo(a);
    }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct LookupAnswer {
    enum class End { Answered, TimedOut, Stopped };
    End end = End::Answered;
    int rc = 0;     // getaddrinfo's, when answered
    AddrList list;  // when rc is 0
};

// getaddrinfo(host, service, hints), waited for until `deadline` (Deadline{}:
// none) or a stop on `stop`. Without either it runs on the caller's thread.
// An answer that comes after its caller stopped waiting is dropped.
LookupAnswer Lookup(const char* host, const std::string& service, const addrinfo& hints, Deadline deadline,
                    std::stop_token stop);

}  // namespace tq::net
