/*
 * Keeps the trusted root enciphered in memory and turns it back into certificates on request. The
 * text passes from TrustedRootPem through encipherRoot into three hex pieces, then back through
 * HexRootCert and getRawRootCert to TrustedRoots, which parses it anew on each call.
 * TrustedRootProblem runs that same path to explain why no certificate came out.
 */
#include "util/root_cert.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "util/build_settings.h"
#include "util/cell_cipher.h"
#include "util/hex.h"
#include "util/pem.h"
#include "util/trim.h"

namespace tq::util {
namespace {

// The cipher works on whole blocks; the padding is white space, which the
// deciphering trims away again.
RootCertPieces encipherRoot() {
    std::string pem = TrustedRootPem();
    // The outer remainder adds nothing when the size already fits: 1190 bytes get 10 newlines,
    // 1184 get none.
    pem.append((16 - pem.size() % 16) % 16, '\n');
    std::string hex = cellEnc(pem);
    // The middle piece takes whatever the division leaves over, so joining the three in order
    // restores the hex exactly.
    size_t edge = hex.size() / 4;
    return {hex.substr(0, edge), hex.substr(edge, hex.size() - 2 * edge), hex.substr(hex.size() - edge)};
}

}  // namespace

const RootCertPieces& StoredRootCert() {
    // Built once, even with several threads calling; a root configured later is not picked up. If
    // building throws, the next call tries again.
    static const RootCertPieces pieces = encipherRoot();
    return pieces;
}

std::string HexRootCert() {
    const auto& p = StoredRootCert();
    return HexDecode(p.ROOT_CERT_HEADER + p.ROOT_CERT_BODY + p.ROOT_CERT_FOOTER);
}

std::string getRawRootCert() { return TrimSpace(cellDec(HexRootCert())); }

std::string RootParseFailure(const std::string& pem) {
    const std::string failure = "failed to parse root certificate";
    if (!pem.empty()) return failure;
    return failure + ": no trusted root is configured; set TQ_ROOT_CERT_FILE to the root's PEM file";
}

std::vector<X509Ptr> TrustedRoots() {
    const std::string pem = getRawRootCert();
    std::vector<X509Ptr> roots;
    std::string_view rest = pem;
    while (auto block = PemDecode(rest, rest)) {
        if (block->Type != "CERTIFICATE") continue;
        auto p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
        if (X509* c = d2i_X509(nullptr, &p, long(block->Bytes.size()))) roots.push_back(OwnX509(c));
    }
    // A block that d2i_X509 rejects is skipped, and its errors must not linger in this thread's
    // queue for a later OpenSSL call to report.
    ERR_clear_error();
    return roots;
}

std::string TrustedRootProblem() {
    const char* path = std::getenv("TQ_ROOT_CERT_FILE");
    if (path && *path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::string("TQ_ROOT_CERT_FILE names ") + path + ", which cannot be read: " + std::strerror(errno);
    }
    if (!TrustedRoots().empty()) return "";
    if (path && *path) return std::string("TQ_ROOT_CERT_FILE names ") + path + ", which holds no PEM certificate";
    if (TrustedRootPem().empty()) return "no trusted root is configured; set TQ_ROOT_CERT_FILE to the root's PEM file";
    return "the built-in trusted root holds no PEM certificate; set TQ_ROOT_CERT_FILE to the root's PEM file";
}

}  // namespace tq::util
