// The certificate request and its key.
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "util/cert_make.h"
#include "util/files.h"
#include "util/host_addrs.h"
#include "util/log.h"
#include "util/strings.h"

namespace tq::util {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The pointer BIO_get_mem_data hands back belongs to the BIO and the data has no promised end
// marker, so the text is built from pointer and length, and copied before the caller's Bio frees
// the buffer.
std::string bioText(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, size_t(n));
}

// Set directly, so that any length is kept as answered (a country is not
// held to two letters here).
void addEntry(X509_NAME* name, int nid, const std::string& value) {
    X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, nid, NameStringType(value),
                                                       reinterpret_cast<const unsigned char*>(value.data()),
                                                       int(value.size()));
    // Position -1 with set 0 appends the entry as a name part of its own. X509_NAME_add_entry
    // stores a copy, so the entry is freed here on both paths; freeing null does nothing.
    if (!e || X509_NAME_add_entry(name, e, -1, 0) != 1) {
        X509_NAME_ENTRY_free(e);
        throw std::runtime_error(OsslError("cannot build the subject"));
    }
    X509_NAME_ENTRY_free(e);
}

void addSubject(X509_REQ* req, const CertReqInfo& i) {
    // This name is still owned by the request: the entries go straight into it, and it must not be
    // freed here.
    X509_NAME* n = X509_REQ_get_subject_name(req);
    // Each call appends, so the order of these lines is the order of the parts in the encoded
    // subject. These seven are added even when the value is empty; the two below are not.
    addEntry(n, NID_countryName, i.Country);
    addEntry(n, NID_stateOrProvinceName, i.Province);
    addEntry(n, NID_localityName, i.Locality);
    addEntry(n, NID_streetAddress, i.StreetAddress);
    addEntry(n, NID_postalCode, i.PostalCode);
    addEntry(n, NID_organizationName, i.Organization);
    addEntry(n, NID_organizationalUnitName, i.OrganizationalUnit);
    if (!i.CommonName.empty()) addEntry(n, NID_commonName, i.CommonName);
    if (!i.SerialNumber.empty()) addEntry(n, NID_serialNumber, i.SerialNumber);
}

void pushName(GENERAL_NAMES* names, int type, const std::string& value) {
    GENERAL_NAME* g = nullptr;
    if (type == GEN_IPADD) {
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
        if (!ip) return;  // a text the platform gave that is not an address
        g = GENERAL_NAME_new();
        // The set0 call hands the value over to g, and the push below hands g over to the list, so
        // freeing the list in addAltNames releases all of it.
        GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    } else {
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, value.data(), int(value.size()));
        g = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(g, type, s);
    }
    sk_GENERAL_NAME_push(names, g);
}

void addAltNames(X509_REQ* req, const CertReqInfo& i, const std::vector<std::string>& ips) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    // An empty DNS name or e-mail address is not a name: it is left out.
    if (!i.DNSName.empty()) pushName(names, GEN_DNS, i.DNSName);
    if (!i.EmailAddress.empty()) pushName(names, GEN_EMAIL, i.EmailAddress);
    for (const auto& ip : ips) pushName(names, GEN_IPADD, ip);
    // The list itself is counted, not the inputs, because pushName may have skipped every address.
    // With no names, the request gets no extension at all.
    if (sk_GENERAL_NAME_num(names) == 0) {
        GENERAL_NAMES_free(names);
        return;
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // The names are encoded into the extension here (0 marks it as not critical), which is why the
    // list can be freed right after.
    X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_push(exts, san);
    // The extensions are encoded into the request, so the stack is released before the result is
    // looked at; throwing first would leak it.
    int ok = X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (ok != 1) throw std::runtime_error(OsslError("cannot add the names"));
}

}  // namespace

// Picks the narrower string type when every byte is in the PrintableString set. "Example Ltd."
// stays printable, while "R&D" becomes UTF-8 because of the "&", as does any value with a byte
// above 127. An empty value counts as printable.
int NameStringType(const std::string& value) {
    for (unsigned char c : value) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view(" '()+,-./:=?").find(char(c)) != std::string_view::npos;
        if (!ok) return V_ASN1_UTF8STRING;
    }
    return V_ASN1_PRINTABLESTRING;
}

// The passphrase and private key are written as empty strings whatever the request holds.
// ordered_json keeps the keys in the order listed, which is alphabetical.
nlohmann::ordered_json CertReqInfo::ToJSON() const {
    return {{"commonName", CommonName},
            {"country", Country},
            {"dnsName", DNSName},
            {"emailAddress", EmailAddress},
            {"locality", Locality},
            {"organization", Organization},
            {"organizationalUnit", OrganizationalUnit},
            {"passphrase", ""},
            {"postalCode", PostalCode},
            {"privateKey", ""},
            {"province", Province},
            {"signatureAlgorithm", SignatureAlgorithm},
            {"size", Size},
            {"streetAddress", StreetAddress}};
}

// The match is exact, including case. The digests are constant OpenSSL objects that nobody frees.
// The exception for other names also lets GenerateCSR use this as a check.
const EVP_MD* SignatureDigest(const std::string& algorithm) {
    if (algorithm == "SHA256WithRSA") return EVP_sha256();
    if (algorithm == "SHA384WithRSA") return EVP_sha384();
    if (algorithm == "SHA512WithRSA") return EVP_sha512();
    throw std::runtime_error("option not found.");
}

PKeyPtr GenerateRSAKey(int bits) {
    // A size that OpenSSL refuses comes back as null and ends in the exception below.
    EVP_PKEY* key = EVP_RSA_gen(unsigned(bits));
    if (!key) throw std::runtime_error(OsslError("key generation failed"));
    return OwnKey(key);
}

X509ReqPtr BuildCSR(const CertReqInfo& info, EVP_PKEY* key, const std::vector<std::string>& ips) {
    // Looked up first, so that an unknown algorithm throws before a request is allocated.
    const EVP_MD* md = SignatureDigest(info.SignatureAlgorithm);
    X509ReqPtr req = OwnReq(X509_REQ_new());
    X509_REQ_set_version(req.get(), X509_REQ_VERSION_1);
    addSubject(req.get(), info);
    addAltNames(req.get(), info, ips);
    // Signing has to come last: the signature covers the subject, the names and the public key, so
    // a later change to any of them would invalidate it. X509_REQ_sign returns the signature's
    // length, hence the test for zero or less.
    if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, md) <= 0)
        throw std::runtime_error(OsslError("cannot sign the request"));
    return req;
}

std::string CsrPem(X509_REQ* req) {
    Bio b(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_X509_REQ(b.get(), req) != 1) throw std::runtime_error(OsslError("cannot encode the request"));
    return bioText(b.get());
}

std::string EncryptedRsaKeyPem(EVP_PKEY* key, const std::string& passphrase) {
    Bio b(BIO_new(BIO_s_mem()), BIO_free);
    // The OpenSSL parameter is not const, but the passphrase is only read, so the cast does not
    // lead to a write.
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase.c_str()));
    // Writes the older PEM form, where the encryption details stand in header lines above the key
    // data. The passphrase is passed directly, so no callback is needed to ask for one.
    if (PEM_write_bio_PrivateKey_traditional(b.get(), key, EVP_aes_256_cbc(), pass, int(passphrase.size()), nullptr,
                                             nullptr) != 1)
        throw std::runtime_error(OsslError("cannot encrypt the key"));
    return bioText(b.get());
}

RequestFiles FreeRequestFiles(const std::string& serial) {
    RequestFiles f{SerialFileName("", serial, ".csr"), SerialFileName("", serial, ".key")};
    // Both names come from the same serial, and both are checked before either is used.
    EnsureFileIsFree(f.Csr);
    EnsureFileIsFree(f.Key);
    return f;
}

std::string GenerateCSR(const std::string& passphrase, const CertReqInfo& info) {
    // The result is dropped on purpose: the call is made for its exception, so a bad algorithm
    // name ends the run before the slow key generation and before any file is written.
    SignatureDigest(info.SignatureAlgorithm);
    const RequestFiles f = FreeRequestFiles(info.SerialNumber);
    PKeyPtr key = GenerateRSAKey(int(ParseDecimalInt(info.Size)));
    X509ReqPtr req = BuildCSR(info, key.get(), GetCurrentIPAddrs());
    const std::string pem = CsrPem(req.get());
    WriteNewFile(f.Csr, pem, 0644);
    InfoLog("CSR file \"" + f.Csr + "\" generated.");
    // The key is encrypted before it reaches the disk, and mode 0600 keeps the file to its owner,
    // whereas the request above is readable by everyone.
    WriteNewFile(f.Key, EncryptedRsaKeyPem(key.get(), passphrase), 0600);
    InfoLog("Private Key file \"" + f.Key + "\" generated.");
    InfoLog("Both files are in the folder \"" + GetPath() + "\". Keep the private key \"" + f.Key +
            "\": the certificate issued for this request works only with it.");
    return pem;
}

}  // namespace tq::util
