/*
 * Wraps a plain socket descriptor as an OpenSSL source/sink BIO. The descriptor travels in the
 * BIO's data pointer, and the read and write callbacks turn a would-block or interrupted call into
 * retry flags, which is how OpenSSL tells a wait from a failure.
 */
#include "net/tls_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>

namespace tq::net {

namespace {

int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(fdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && retryable(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(fdOf(b), data, static_cast<size_t>(len), 0);
    if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

// Nothing is buffered here, so a flush succeeds at once; OpenSSL flushes during the handshake and
// takes 0 as failure.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tq quiet socket");
        BIO_meth_set_write(bm, bioWrite);
        BIO_meth_set_read(bm, bioRead);
        BIO_meth_set_ctrl(bm, bioCtrl);
        BIO_meth_set_create(bm, bioCreate);
        return bm;
    }();
    return m;
}

}  // namespace

BIO* newQuietSocketBio(int fd) {
    BIO* b = BIO_new(method());
    // No destroy callback is registered, so freeing the BIO leaves fd open.
    if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return b;
}

}  // namespace tq::net
