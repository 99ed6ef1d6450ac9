/*
 * Loads certificates, roots and keys into OpenSSL contexts, then runs TLS connections over a
 * TcpConn's descriptor. The factory functions own a raw SSL_CTX until a TlsContext takes it over,
 * so their failure helpers free it before throwing. On a connection, handshake, read and write all
 * go through driveSsl, which makes one OpenSSL call under mu_ and, if the call needs the socket,
 * waits in the TcpConn with the lock released and tries again. Small writes gather in held_ until
 * push() passes them to write(). close() raises closing_ before it touches the session, so calls
 * that end because of it report a close.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "net/errno_text.h"
#include "net/addr.h"
#include "net/tls_bio.h"

namespace tq::net {

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so a second call
// in a row gives "unknown error". Call it once per failure and keep the text.
std::string opensslReason() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Keys are never read interactively: an encrypted key without a passphrase
// fails to load instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

SSL_CTX* newCtx(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) throw std::runtime_error("tls: " + opensslReason());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Renegotiation would make a write wait for reads; nobody needs it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // With partial writes SSL_write may return after a single record, which is why write() loops
    // and advances by the count it gets back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    if (!server) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

void checkKey(SSL_CTX* ctx) {
    if (SSL_CTX_check_private_key(ctx) != 1) {
        std::string why = opensslReason();
        SSL_CTX_free(ctx);
        throw std::runtime_error("tls: private key does not match public key: " + why);
    }
}

// On failure this frees ctx and throws, so a caller must not touch ctx afterwards or free it
// again.
template <typename Fn>
void loadOrThrow(SSL_CTX* ctx, const std::string& what, Fn&& fn) {
    if (!fn()) {
        std::string why = opensslReason();
        SSL_CTX_free(ctx);
        throw std::runtime_error("tls: failed to load " + what + ": " + why);
    }
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
// The BIO reads the string's own bytes without copying them, so the string must outlive it.
BioPtr memBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

}  // namespace

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TlsContext> TlsContext::client() {
    // Loading the system store costs a file read, so one context serves every
    // dial until the variables that point OpenSSL at the roots change.
    static std::mutex mu;
    static std::shared_ptr<TlsContext> shared;
    static std::string sharedKey;
    // An unset variable becomes the byte 0x01, which keeps it apart from one set to nothing.
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string("\x01");
    };
    // The NUL cannot occur inside an environment value, so two different pairs never join into the
    // same key: /a with no directory set gives /a, NUL, 0x01.
    std::string key = env("SSL_CERT_FILE") + '\0' + env("SSL_CERT_DIR");
    // Held across the load as well, so dials that start together build one context. A replaced
    // context lives on for the connections that still share it.
    std::lock_guard lk(mu);
    if (!shared || key != sharedKey) {
        SSL_CTX* ctx = newCtx(false);
        SSL_CTX_set_default_verify_paths(ctx);
        shared = std::shared_ptr<TlsContext>(new TlsContext(ctx, false));
        sharedKey = key;
    }
    return shared;
}

std::shared_ptr<TlsContext> TlsContext::clientWithRoots(const std::string& caPem) {
    SSL_CTX* ctx = newCtx(false);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    auto bio = memBio(caPem);
    int added = 0;
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        // The store takes its own reference, hence the free below.
        added += X509_STORE_add_cert(store, c);
        X509_free(c);
    }
    // The read that ends the loop leaves an error in the queue, which must not show up in a later
    // call's reason.
    ERR_clear_error();
    loadOrThrow(ctx, "root certificates", [&] { return added > 0; });
    return std::shared_ptr<TlsContext>(new TlsContext(ctx, false));
}

std::shared_ptr<TlsContext> TlsContext::serverFromFiles(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = newCtx(true);
    loadOrThrow(ctx, "certificate", [&] { return SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1; });
    loadOrThrow(ctx, "private key", [&] { return SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1; });
    checkKey(ctx);
    return std::shared_ptr<TlsContext>(new TlsContext(ctx, true));
}

std::shared_ptr<TlsContext> TlsContext::serverFromPem(const std::string& certPem, const std::string& keyPem) {
    SSL_CTX* ctx = newCtx(true);
    auto certBio = memBio(certPem);
    loadOrThrow(ctx, "certificate", [&] {
        // The first certificate in the text must be the server's own; those after it become the
        // chain.
        X509* leaf = PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr);
        if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
            X509_free(leaf);
            return false;
        }
        X509_free(leaf);
        while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)) {
            // The context takes over this reference, so unlike the leaf it is not freed here.
            SSL_CTX_add0_chain_cert(ctx, extra);
        }
        ERR_clear_error();
        return true;
    });
    auto keyBio = memBio(keyPem);
    loadOrThrow(ctx, "private key", [&] {
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr);
        bool ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        EVP_PKEY_free(key);
        return ok;
    });
    checkKey(ctx);
    return std::shared_ptr<TlsContext>(new TlsContext(ctx, true));
}

// Initialising ssl_ uses ctx_, so ctx_ must stay declared before it in the class.
TlsConn::TlsConn(std::shared_ptr<TcpConn> tcp, std::shared_ptr<TlsContext> ctx, const std::string& serverName)
    : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_->native())) {
    if (!ssl_) throw NetError(NetError::Kind::Io, "tls: " + opensslReason());
    // The SSL owns both BIOs from here on. fd() also makes the socket non-blocking, without which
    // a call in driveSsl could block while holding mu_.
    SSL_set_bio(ssl_, newQuietSocketBio(tcp_->fd()), newQuietSocketBio(tcp_->fd()));
    if (ctx_->isServer()) {
        SSL_set_accept_state(ssl_);
        return;
    }
    if (serverName.empty()) {
        // A constructor that throws never reaches the destructor, so ssl_ is freed by hand.
        SSL_free(ssl_);
        throw std::invalid_argument("tls: a client connection needs the server name to verify");
    }
    // SNI carries host names only, so an address is just checked against the certificate's IP
    // entries.
    if (isIpLiteral(serverName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, serverName.c_str());
        SSL_set1_host(ssl_, serverName.c_str());
    }
    SSL_set_connect_state(ssl_);
}

// Runs before the members are released, so the SSL and its BIOs go while tcp_ still holds the
// descriptor.
TlsConn::~TlsConn() { SSL_free(ssl_); }

// Runs one SSL_* call until it completes, waiting on the socket (without the
// lock) whenever OpenSSL wants to read or write. Returns the call's positive
// result, or 0 at a clean or abrupt end of stream.
template <typename Op>
int TlsConn::driveSsl(const char* op, Op&& call) {
    for (;;) {
        int rc, err, sysErr = 0;
        std::string reason;
        {
            std::lock_guard lk(mu_);
            // SSL_get_error also looks at this thread's error queue, so a stale entry would make
            // it misjudge the call. It must run on the same thread, before other OpenSSL calls.
            ERR_clear_error();
            errno = 0;
            rc = call(ssl_);
            if (rc > 0) return rc;
            err = SSL_get_error(ssl_, rc);
            // Saved at once, since later calls may overwrite errno.
            sysErr = errno;
            if (err == SSL_ERROR_SSL) {
                // A failed certificate check leaves its own code here, which says more than the
                // general handshake error in the queue.
                long verify = SSL_get_verify_result(ssl_);
                reason = verify != X509_V_OK
                             ? std::string("failed to verify certificate: ") + X509_verify_cert_error_string(verify)
                             : opensslReason();
            }
        }
        // Tested before the result is judged: close() can make the call look like an end of stream
        // or an I/O error.
        if (closing_ || tcp_->isClosed())
            throw NetError(NetError::Kind::Closed, tcp_->errorText(op, "use of closed network connection"));
        switch (err) {
        case SSL_ERROR_WANT_READ:
            tcp_->waitReadable();
            break;
        case SSL_ERROR_WANT_WRITE:
            tcp_->waitWritable();
            break;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            // No errno or a zero result means the peer went away without close_notify; callers see
            // the same 0 as for an orderly end.
            if (sysErr == 0 || rc == 0) return 0;
            throw NetError(NetError::Kind::Io, tcp_->errorText(op, errnoText(sysErr)));
        default:
            throw NetError(NetError::Kind::Io, tcp_->errorText(op, "tls: " + reason));
        }
    }
}

void TlsConn::handshake() {
    // A reader and a writer may both arrive first; the second waits here and then finds the work
    // done. The flag is set only on success, so a failed handshake is not taken for a finished
    // one.
    std::lock_guard lk(handshakeMu_);
    if (handshakeDone_) return;
    if (driveSsl("handshake", [](SSL* s) { return SSL_do_handshake(s); }) <= 0)
        throw NetError(NetError::Kind::Eof, tcp_->errorText("handshake", "EOF"));
    handshakeDone_ = true;
}

void TlsConn::ensureHandshake() {
    if (!handshakeDone_) handshake();
}

size_t TlsConn::read(void* buf, size_t len) {
    ensureHandshake();
    // Zero from driveSsl means end of stream, so an empty read is answered without asking OpenSSL,
    // though only after the handshake.
    if (len == 0) return 0;
    // SSL_read takes an int, so a larger request is capped at 1 GiB and simply returns fewer
    // bytes.
    int cap = static_cast<int>(std::min<size_t>(len, 1 << 30));
    return static_cast<size_t>(driveSsl("read", [&](SSL* s) { return SSL_read(s, buf, cap); }));
}

void TlsConn::write(const void* buf, size_t len) {
    ensureHandshake();
    auto* p = static_cast<const char*>(buf);
    while (len > 0) {
        int chunk = static_cast<int>(std::min<size_t>(len, 1 << 30));
        // With one record per call, 40000 bytes go out as 16384, 16384 and 7232. An end of stream
        // here is an error, because bytes remain unsent.
        int n = driveSsl("write", [&](SSL* s) { return SSL_write(s, p, chunk); });
        if (n <= 0) throw NetError(NetError::Kind::Io, tcp_->errorText("write", "broken pipe"));
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void TlsConn::writev(const iovec* iov, int count) {
    // One TLS record per write where it fits: small pieces are joined first.
    writevMore(iov, count);
    push();
}

void TlsConn::writevMore(const iovec* iov, int count) {
    constexpr size_t kRecord = 16 * 1024;  // the largest TLS record's payload
    HoldBytes(held_, iov, count);
    // The whole buffer goes, not just one record: 10000 bytes held plus 7000 more are sent as
    // 17000, in records of 16384 and 616.
    if (held_.size() >= kRecord) push();
}

void TlsConn::push() {
    if (held_.empty()) return;
    try {
        write(held_.data(), held_.size());
    } catch (...) {
        // Dropped on failure too: part may already have gone out, and a later push() must not send
        // it twice.
        ClearHeld(held_);
        throw;
    }
    ClearHeld(held_);
}

void TlsConn::close() {
    // Only the first caller goes on. The flag is set before mu_ is taken, so a call that fails
    // from here on reports the close.
    if (closing_.exchange(true)) return;
    {
        std::lock_guard lk(mu_);
        // Before the handshake is done there is no session to end, so the socket is just shut
        // down.
        if (handshakeDone_) {
            ERR_clear_error();
            SSL_shutdown(ssl_);  // best effort; never waits
            ERR_clear_error();
        }
    }
    // Comes last, since close_notify could not be sent after the shutdown; it also wakes threads
    // waiting in driveSsl.
    tcp_->close();
}

}  // namespace tq::net
