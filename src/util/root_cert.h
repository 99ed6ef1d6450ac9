// The trusted root kept enciphered with the cell cipher, as three hex pieces
// made on first use. Any thread.
#pragma once

#include <string>
#include <vector>

#include "util/ossl.h"

namespace tq::util {

struct RootCertPieces {
    std::string ROOT_CERT_HEADER;
    std::string ROOT_CERT_BODY;
    std::string ROOT_CERT_FOOTER;
};
const RootCertPieces& StoredRootCert();

// Joined and hex-decoded pieces: the enciphered root. Throws the hex error.
std::string HexRootCert();

// The root's PEM text, deciphered and trimmed. Throws the hex or cipher error.
std::string getRawRootCert();

// "failed to parse root certificate" for a root text `pem` that holds no
// certificate; when it is empty (no root configured) it says how to give one.
std::string RootParseFailure(const std::string& pem);

// The certificates of the root's PEM text; none when there is no root.
std::vector<X509Ptr> TrustedRoots();

// Empty when a trusted root is configured; otherwise why not, naming
// TQ_ROOT_CERT_FILE: unset with no root built in, a file that cannot be
// read, or one that holds no PEM certificate.
std::string TrustedRootProblem();

}  // namespace tq::util
