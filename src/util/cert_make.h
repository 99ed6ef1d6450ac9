// Making keys, certificate requests and certificates for the certificate
// commands: the request with the host's addresses, and certificates issued by
// a signer with the system's private extensions. Pure functions over OpenSSL
// objects plus the files they write in the working directory; main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/ossl.h"

namespace tq::util {

// The answers of the request command; ToJSON() is the body sent to the
// issuer (CSR, ProxyURL and SerialNumber stay local, secrets go empty).
struct CertReqInfo {
    std::string CommonName, Country, CSR, DNSName, EmailAddress, Locality, Organization, OrganizationalUnit,
        Passphrase, PostalCode, Privatekey, Province, SignatureAlgorithm, Size, StreetAddress, ProxyURL,
        SerialNumber;
    nlohmann::ordered_json ToJSON() const;
};

// Digest of "SHA256WithRSA", "SHA384WithRSA" or "SHA512WithRSA"; any other
// name throws "option not found.".
const EVP_MD* SignatureDigest(const std::string& algorithm);

// The ASN.1 type a subject value is written with: PrintableString where the
// text allows it, UTF8String otherwise.
int NameStringType(const std::string& value);

// A fresh two-prime RSA key; throws with OpenSSL's reason.
PKeyPtr GenerateRSAKey(int bits);

// The request of the answers, signed with `key`: the subject fields, the one
// DNS name and e-mail address (when given) and every address in `ips`.
X509ReqPtr BuildCSR(const CertReqInfo& info, EVP_PKEY* key, const std::vector<std::string>& ips);

// The request command's file names, serial.csr and serial.key; throws when
// the serial cannot name a file (SerialFileName) or either name is taken.
struct RequestFiles {
    std::string Csr, Key;
};
RequestFiles FreeRequestFiles(const std::string& serial);

// The request command's files: makes the key (Size bits) and the request
// with the host's interface addresses, writes serial.csr and serial.key (the
// key legacy-encrypted with AES-256-CBC under the passphrase, created
// exclusively with mode 0600), announces each and the folder they are in;
// returns the request's PEM text. Throws, before anything is made, when the
// serial cannot name a file or a file name is taken.
std::string GenerateCSR(const std::string& passphrase, const CertReqInfo& info);

// What a signer puts into an issued certificate besides the copied parts.
struct IssueAnswers {
    std::string Serial;  // new subject serial-number attribute
    std::string Env, Role;
    int64_t Days = 0;
};

// Issued certificates: built, signed, written (named after the subject's
// serial-number attribute; `prefix` "re_" for renewals), read back. The
// trusted root is taken from the build settings; a signer whose DER equals it
// signs as the root (CA certificate, no signer block in the file).
X509Ptr CreateSignedCert(EVP_PKEY* signerKey, X509_REQ* req, X509* signer, const IssueAnswers& a);
X509Ptr RenewSignedCert(EVP_PKEY* signerKey, X509* signer, X509* toRenew, const IssueAnswers& a);
// Issuer = subject = the request's; a CA; no private extensions. With no
// trusted root configured the file holds the new certificate alone: that is
// how a deployment's first root is made.
X509Ptr CreateSelfSignedCert(EVP_PKEY* key, X509_REQ* req, int64_t days);
// Throws "failed to parse root certificate" (saying how to give one when
// none is configured) unless the trusted root can sign and end a file.
void CheckTrustedRoot();
// Whether a trusted root is given at all (usable or not).
bool TrustedRootConfigured();
// The most days a certificate's validity can be written for.
inline constexpr int64_t kMaxDays = 3650000;

// PEM forms.
std::string CsrPem(X509_REQ* req);
std::string EncryptedRsaKeyPem(EVP_PKEY* key, const std::string& passphrase);

// prefix + serial + suffix: the name of a file made in the working
// directory. The serial comes from an answer, a request or a certificate;
// one that is empty or holds "/", "..", NUL or another control character
// would name no plain file of that directory and throws, naming the serial
// and the reason.
std::string SerialFileName(const std::string& prefix, const std::string& serial, const std::string& suffix);

// Creates workdir/name with `mode` and writes bytes; a name already taken
// throws "the file \"<name>\" already exists." and is left untouched.
void WriteNewFile(const std::string& name, const std::string& bytes, unsigned mode);
// Throws the same message when workdir/name exists.
void EnsureFileIsFree(const std::string& name);

// A random (version 4) UUID in its 36-character text form.
std::string NewUUID();

}  // namespace tq::util
