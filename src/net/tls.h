// TLS over a TcpConn with OpenSSL. A TlsContext is immutable after creation
// and shared by any number of threads. A TlsConn keeps the Conn contract:
// one reader, one writer and a closer at once; SSL_* calls are serialised
// by a mutex that is never held while waiting on the socket.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "net/tcp_conn.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tq::net {

class TlsContext {
public:
    // Client side: the system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR
    // are honoured), peer verification and host-name check on.
    static std::shared_ptr<TlsContext> client();
    // Client side trusting exactly the given PEM roots.
    static std::shared_ptr<TlsContext> clientWithRoots(const std::string& caPem);
    // Server side from PEM files (certificate chain, private key). Throws
    // std::runtime_error with OpenSSL's reason when either does not load.
    static std::shared_ptr<TlsContext> serverFromFiles(const std::string& certFile, const std::string& keyFile);
    // Server side from PEM texts held in memory.
    static std::shared_ptr<TlsContext> serverFromPem(const std::string& certPem, const std::string& keyPem);

    ~TlsContext();
    SSL_CTX* native() const { return ctx_; }
    bool isServer() const { return server_; }

private:
    TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
    SSL_CTX* ctx_;
    bool server_;
};

class TlsConn : public Conn {
public:
    // `serverName` (client side) is sent as SNI unless it is an IP literal,
    // and the peer certificate must match it. The handshake runs on first
    // read/write, or explicitly by handshake().
    TlsConn(std::shared_ptr<TcpConn> tcp, std::shared_ptr<TlsContext> ctx, const std::string& serverName = "");
    ~TlsConn() override;

    // Throws NetError (Io with the TLS reason, Timeout, Closed). Uses the
    // read and write deadlines in force.
    void handshake();

    size_t read(void* buf, size_t len) override;
    void write(const void* buf, size_t len) override;
    void writev(const iovec* iov, int count) override;
    // Held back until push(), a plain write, or a full record's worth, so a
    // run of small writes becomes one record.
    void writevMore(const iovec* iov, int count) override;
    void push() override;
    // Sends close_notify when that can be done without waiting, then closes.
    void close() override;
    int incomingCpu() const override { return tcp_->incomingCpu(); }
    void setReadDeadline(Deadline d) override { tcp_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { tcp_->setWriteDeadline(d); }
    std::string localAddr() const override { return tcp_->localAddr(); }
    std::string remoteAddr() const override { return tcp_->remoteAddr(); }

    const std::shared_ptr<TcpConn>& tcp() const { return tcp_; }

private:
    template <typename Op>
    int driveSsl(const char* op, Op&& call);
    void ensureHandshake();

    std::shared_ptr<TcpConn> tcp_;
    std::shared_ptr<TlsContext> ctx_;
    std::mutex mu_;           // serialises every SSL_* call on ssl_
    std::mutex handshakeMu_;  // one handshake, the other side waits for it
    SSL* ssl_;
    std::atomic<bool> handshakeDone_{false};
    std::atomic<bool> closing_{false};  // set before close_notify goes out
    std::string held_;                  // writer only
};

}  // namespace tq::net
