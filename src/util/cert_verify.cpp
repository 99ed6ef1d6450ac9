// Certificate loading and chain verification against the trusted root.
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "util/base64.h"
#include "util/cert.h"
#include "util/panic.h"
#include "util/pem.h"
#include "util/root_cert.h"

namespace tq::util {
namespace {

// The failures verification means to report; anything else is unexpected.
struct VerifyFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Parses concatenated DER certificates; throws with the parser's reason.
std::vector<X509Ptr> parseCertificates(const std::string& der) {
    std::vector<X509Ptr> out;
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = p + der.size();
    while (p < end) {
        // d2i_X509 moves p past the certificate it read, which is what drives the loop. With
        // certificates of 900 and 1100 bytes, the first pass sees 2000 bytes left, the second
        // 1100, and then p equals end. Empty input gives an empty list, which verify handles.
        X509* c = d2i_X509(nullptr, &p, long(end - p));
        if (!c) throw VerifyFailure("failed to parse DER encoded certificate: " + OsslError("malformed certificate"));
        out.push_back(OwnX509(c));
    }
    return out;
}

// Builds a new store for each verification. A root that cannot be added is passed over, and only a
// store with no root at all is a failure.
Store rootPool() {
    Store store(X509_STORE_new(), X509_STORE_free);
    int added = 0;
    for (const X509Ptr& c : TrustedRoots())
        if (X509_STORE_add_cert(store.get(), c.get()) == 1) ++added;
    // Errors left by skipped roots are cleared, so that they do not turn up in the reason given
    // for a later failure.
    ERR_clear_error();
    if (added == 0) throw VerifyFailure(RootParseFailure(getRawRootCert()));
    return store;
}

// Chain to a trusted root, validity now, extended key usage for servers.
std::string verifyChain(X509_STORE* roots, X509* leaf, X509* intermediate) {
    // The pool only borrows the certificates, so its deleter frees the stack alone. Freeing the
    // elements too would release certificates that the caller's X509Ptr still owns.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> pool(sk_X509_new_null(),
                                                                  [](STACK_OF(X509)* s) { sk_X509_free(s); });
    if (intermediate) sk_X509_push(pool.get(), intermediate);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    // Thrown as a plain runtime_error, not a VerifyFailure, so AgentCertVerify treats a failed
    // set-up as unexpected.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf, pool.get()) != 1)
        throw std::runtime_error("verification set-up failed");
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx.get()) == 1) return {};
    std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    // An empty string means success to the caller, so a failure without a text must still return
    // something.
    return reason.empty() ? "verification failed" : reason;
}

X509Ptr verify(std::string_view pem) {
    Store roots = rootPool();
    std::string der;
    std::string_view rest = pem;
    // The body runs at least once, so empty input fails for want of a block. Each pass takes one
    // block and leaves the remainder in rest; a remainder in which no block is found fails the
    // whole input.
    do {
        auto block = PemDecode(rest, rest);
        if (!block) throw VerifyFailure("failed to parse PEM block containing the cert der.");
        der += block->Bytes;
    } while (!rest.empty());
    auto certs = parseCertificates(der);
    // Reached when blocks were found but all of them decoded to nothing.
    if (certs.empty()) throw VerifyFailure("failed to parse PEM block containing the cert der.");
    // The order in the input matters: the first certificate is the one being verified and the
    // second is its intermediate. Any after those must parse but take no part in the chain.
    if (certs.size() == 1) {
        if (auto why = verifyChain(roots.get(), certs[0].get(), nullptr); !why.empty())
            throw VerifyFailure("failed to verify the CA: " + why);
    } else if (auto why = verifyChain(roots.get(), certs[0].get(), certs[1].get()); !why.empty()) {
        throw VerifyFailure("failed to verify the root issuer: " + why);
    }
    return certs[0];
}

}  // namespace

// A VerifyFailure passes through with its own message. Any other exception goes to PanicRecovery
// first and then leaves as a runtime_error carrying its text. The specific handler must stay ahead
// of the catch-all, or expected failures would be reported as unexpected ones.
X509Ptr Cert::AgentCertVerify(std::string_view pem) {
    try {
        return verify(pem);
    } catch (const VerifyFailure&) {
        throw;
    } catch (...) {
        auto failure = std::current_exception();
        PanicRecovery(failure, "AgentCertVerify");
        throw std::runtime_error(FailureText(failure));
    }
}

X509Ptr Cert::LoadPublicCrt(const std::string& base64Cert) {
    // leaf_ is assigned only after verification succeeds; when it throws, the earlier leaf stays
    // in place.
    leaf_ = AgentCertVerify(Base64Decode(base64Cert));
    return leaf_;
}

// Decodes the first PEM block only and ignores what follows it. No chain is checked here, unlike
// in AgentCertVerify.
X509Ptr Cert::ParseCRT(std::string_view pem) {
    std::string_view rest;
    auto block = PemDecode(pem, rest);
    if (!block) throw std::runtime_error("failed to parse PEM block containing the public key");
    auto p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
    X509* c = d2i_X509(nullptr, &p, long(block->Bytes.size()));
    if (!c) throw std::runtime_error(OsslError("malformed certificate"));
    return OwnX509(c);
}

// Works like ParseCRT, but for a request: first block only, decoded and not otherwise checked.
X509ReqPtr Cert::ParseCSR(std::string_view pem) {
    std::string_view rest;
    auto block = PemDecode(pem, rest);
    if (!block) throw std::runtime_error("failed to parse PEM block in the specified CSR file.");
    auto p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
    X509_REQ* r = d2i_X509_REQ(nullptr, &p, long(block->Bytes.size()));
    if (!r) throw std::runtime_error(OsslError("malformed certificate request"));
    return OwnReq(r);
}

}  // namespace tq::util
