#include "util/root_cert.h"

#include "util/build_settings.h"
#include "util/cell_cipher.h"
#include "util/hex.h"
#include "util/trim.h"

namespace tq::util {
namespace {

// The cipher works on whole blocks; the padding is white space, which the
// deciphering trims away again.
RootCertPieces encipherRoot() {
    std::string pem = TrustedRootPem();
    pem.append((16 - pem.size() % 16) % 16, '\n');
    std::string hex = cellEnc(pem);
    size_t edge = hex.size() / 4;
    return {hex.substr(0, edge), hex.substr(edge, hex.size() - 2 * edge), hex.substr(hex.size() - edge)};
}

}  // namespace

const RootCertPieces& StoredRootCert() {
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

}  // namespace tq::util
