// Token validations against tq-service from CALLERS threads, each on one
// kept-alive HTTP/1.1 connection, one call after the other, for SECONDS
// (after a warm-up of one second that is not counted). Prints one line:
// callers, validations, per second, p50 and p99 in milliseconds, and the
// answers that were not an accepted token (should be 0).
//   validation_load HOST PORT TOKEN AGENT_ID CALLERS SECONDS
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected IPv4 socket that the caller must close. Only the first resolved address is
// tried; a failure throws, which ends the calling thread's run and counts it as broken.
int dial(const char* host, const char* port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(host, port, &hints, &res) != 0) throw std::runtime_error("cannot resolve");
    const int fd = ::socket(res->ai_family, res->ai_socktype, 0);
    const bool ok = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
    ::freeaddrinfo(res);
    if (!ok) throw std::runtime_error("cannot connect");
    // With Nagle's algorithm off, a small request leaves at once instead of waiting for an
    // acknowledgement, a wait that would show up in the latencies.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One call on the kept connection: true when the answer accepted the token.
bool validate(int fd, const std::string& request, std::string& buf) {
    // send may take only part of the request, so the loop continues from what was done.
    // MSG_NOSIGNAL makes a closed peer an error return; otherwise SIGPIPE would end the whole
    // process.
    for (size_t done = 0; done < request.size();) {
        const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
    buf.clear();
    size_t headEnd = std::string::npos, length = 0;
    for (;;) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection ended");
        buf.append(chunk, static_cast<size_t>(n));
        // The whole buffer is searched after each chunk because the blank line can be split
        // between two reads. Once it is found, the head is not parsed again.
        if (headEnd == std::string::npos && (headEnd = buf.find("\r\n\r\n")) != std::string::npos) {
            std::string head = buf.substr(0, headEnd);
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            const size_t at = head.find("content-length:");
            if (at == std::string::npos) throw std::runtime_error("no Content-Length");
            length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        // The 4 is the blank line itself: with headEnd at 100 and a length of 45 the answer is
        // complete at 149 bytes. Another recv would block, since the connection stays open.
        if (headEnd != std::string::npos && buf.size() >= headEnd + 4 + length) break;
    }
    // "HTTP/1.1 " has 9 characters, so the status begins at offset 9. Searching from headEnd keeps
    // a header value from matching.
    return buf.compare(9, 3, "200") == 0 && buf.find("192001", headEnd) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s HOST PORT TOKEN AGENT_ID CALLERS SECONDS\n", argv[0]);
        return 2;
    }
    const char *host = argv[1], *port = argv[2];
    const int callers = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    const std::string request = std::string("POST /api/token/validate HTTP/1.1\r\nHost: ") + host + ":" + port +
                                "\r\nAuthorization: Bearer " + argv[3] +
                                "\r\nVeltra-Zone-Id: zone-1\r\nX-Tq-Agent-Id: " + argv[4] +
                                "\r\nX-Tq-Agent-Kind: server\r\nContent-Length: 0\r\n\r\n";
    const auto start = Clock::now();
    const auto counted = start + std::chrono::seconds(1);
    const auto end = counted + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Sized before the threads start and not resized while they run. Each thread appends only to
    // its own element and main reads after the joins, so no lock is needed.
    std::vector<std::vector<float>> latencies(callers);  // milliseconds, per caller
    std::atomic<long> refused{0}, broken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            try {
                const int fd = dial(host, port);
                std::string buf;
                for (auto t = Clock::now(); t < end;) {
                    const bool ok = validate(fd, request, buf);
                    const auto after = Clock::now();
                    // A call counts by its start: one begun during the warm-up is left out even if
                    // it ends later, and one begun just before the end is finished and counted.
                    if (t >= counted) {
                        latencies[i].push_back(std::chrono::duration<float, std::milli>(after - t).count());
                        if (!ok) ++refused;
                    }
                    t = after;
                }
                ::close(fd);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "caller %d: %s\n", i, e.what());
                ++broken;
            }
        });
    for (auto& t : threads) t.join();
    std::vector<float> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    if (all.empty() || broken) {
        std::fprintf(stderr, "no validations measured (%ld callers failed)\n", broken.load());
        return 1;
    }
    std::sort(all.begin(), all.end());
    // The index rounds down: of 1000 samples p50 is all[499] (0.50 * 999 = 499.5) and p99 is
    // all[989]. The check for an empty list must come first, as size() - 1 would wrap.
    auto pct = [&](double p) { return all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]; };
    std::printf("callers %d validations %zu per_second %.0f p50_ms %.2f p99_ms %.2f refused %ld\n", callers,
                all.size(), static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99), refused.load());
    return refused ? 1 : 0;
}
