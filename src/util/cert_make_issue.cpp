// Issued certificates: signed by a signer (or the trusted root itself) with
// the private extensions, renewed, or self-signed; each written as a file
// that ends with the trusted root.
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include "util/cert.h"
#include "util/cert_make.h"
#include "util/log.h"
#include "util/root_cert.h"

namespace tq::util {
namespace {

// What the certificate is made of, whoever signs it.
struct Parts {
    // The borrowed pointers must stay valid until build() returns. The certificate then holds its
    // own copies or references, so the caller may release them.
    X509_NAME* subject = nullptr;   // borrowed
    X509_NAME* issuer = nullptr;    // borrowed
    EVP_PKEY* publicKey = nullptr;  // borrowed
    GENERAL_NAMES* names = nullptr; // borrowed, may be null
    const EVP_MD* digest = nullptr;
    int64_t days = 0;
    // Sets both the CA flag of the basic constraints and the certificate-signing bit of the key
    // usage.
    bool ca = false;
    std::string authorityKeyId;  // empty: none
    // Needed as a flag because build() makes the subject key identifier itself, so a caller cannot
    // know it beforehand. It takes precedence over authorityKeyId.
    bool selfKeyId = false;      // the authority key identifier is the subject's own
    std::vector<std::pair<const char*, std::string>> privateExts;
};

std::string derOf(X509* c) {
    unsigned char* der = nullptr;
    // With a null pointer going in, OpenSSL allocates the buffer; it is freed once the bytes are
    // copied.
    int n = i2d_X509(c, &der);
    if (n < 0) throw std::runtime_error(OsslError("cannot encode the certificate"));
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
}

void setSerial(X509* x) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    // The bytes are read as an unsigned number, so the serial is never negative. When the top bit
    // is set, DER puts a zero byte in front and the value takes 17 bytes.
    BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    X509_set_serialNumber(x, serial);
    ASN1_INTEGER_free(serial);
}

void addExt(X509* x, int nid, bool critical, void* value) {
    // Encodes the value and does not take it over: the caller still frees it.
    X509_EXTENSION* e = X509V3_EXT_i2d(nid, critical ? 1 : 0, value);
    // X509_add_ext stores a copy at the end of the list, so e is freed on success as well as on
    // failure.
    if (!e || X509_add_ext(x, e, -1) != 1) {
        X509_EXTENSION_free(e);
        throw std::runtime_error(OsslError("cannot add an extension"));
    }
    X509_EXTENSION_free(e);
}

// The value's own octets, with no inner ASN.1 wrapping.
void addRawExt(X509* x, const char* oid, const std::string& value) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
    // Copies both the identifier and the data, which is why they can be freed before the result is
    // checked.
    X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(data);
    if (!e || X509_add_ext(x, e, -1) != 1) {
        X509_EXTENSION_free(e);
        throw std::runtime_error(OsslError("cannot add a private extension"));
    }
    X509_EXTENSION_free(e);
}

using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
using Name = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

// Takes a decoded alternative-names value and keeps only the kinds of name
// the certificates carry: DNS, e-mail and IP.
Names copiedNames(void* decoded) {
    // Takes ownership of the decoded list. A null one, from a request or certificate without
    // alternative names, gives an empty result.
    Names from(static_cast<GENERAL_NAMES*>(decoded), GENERAL_NAMES_free);
    Names out(GENERAL_NAMES_new(), GENERAL_NAMES_free);
    for (int i = 0; from && i < sk_GENERAL_NAME_num(from.get()); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(from.get(), i);
        // Entries are duplicated because from frees its own on return. Other kinds, such as URIs,
        // are left out.
        if (g->type == GEN_DNS || g->type == GEN_EMAIL || g->type == GEN_IPADD)
            sk_GENERAL_NAME_push(out.get(), GENERAL_NAME_dup(g));
    }
    return out;
}

Names requestNames(X509_REQ* req) {
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    // The decoded names do not refer back to exts, so the extension stack can be freed straight
    // after.
    Names names = copiedNames(exts ? X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr) : nullptr);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return names;
}

std::string subjectKeyId(X509* c) {
    // A missing certificate and a missing extension both give an empty text, on which build()
    // omits the authority key identifier.
    const ASN1_OCTET_STRING* id = c ? X509_get0_subject_key_id(c) : nullptr;
    return id ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)), size_t(ASN1_STRING_length(id)))
              : std::string();
}

// Assembles the certificate and signs it as the last step, because the signature covers all that
// was set before. The signing key is separate from p.publicKey: the first belongs to the issuer,
// the second to the subject.
X509Ptr build(const Parts& p, EVP_PKEY* signingKey) {
    X509Ptr x = OwnX509(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    setSerial(x.get());
    X509_set_subject_name(x.get(), p.subject);
    X509_set_issuer_name(x.get(), p.issuer);
    // Read once, so that the two dates lie exactly p.days apart; two readings could fall in
    // different seconds.
    std::time_t now = std::time(nullptr);
    // The upper limit is tested first and ends the condition, so a larger count does not reach the
    // narrowing to int below; kMaxDays itself fits.
    if (p.days > kMaxDays || !X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(x.get()), int(p.days), 0, &now))
        throw std::runtime_error("the validity cannot be written for " + std::to_string(p.days) + " days");
    X509_set_pubkey(x.get(), p.publicKey);

    // Bits count from the most significant one: 0 and 2 give the byte 0xa0, and a CA's bit 5 makes
    // it 0xa4.
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set_bit(usage, 0, 1);  // digital signature
    ASN1_BIT_STRING_set_bit(usage, 2, 1);  // key encipherment
    if (p.ca) ASN1_BIT_STRING_set_bit(usage, 5, 1);  // certificate signing
    addExt(x.get(), NID_key_usage, true, usage);
    ASN1_BIT_STRING_free(usage);

    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_client_auth));
    addExt(x.get(), NID_ext_key_usage, false, eku);
    // Frees the stack alone. Its elements are OpenSSL's shared objects from OBJ_nid2obj and are
    // not owned here.
    sk_ASN1_OBJECT_free(eku);

    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = p.ca ? 0xff : 0;
    addExt(x.get(), NID_basic_constraints, true, bc);
    BASIC_CONSTRAINTS_free(bc);

    // The identifier is the 36-character text of a random UUID, not a hash of the public key, so a
    // renewed certificate gets a new one even though its key is unchanged.
    const std::string ski = NewUUID();
    ASN1_OCTET_STRING* skiValue = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(skiValue, reinterpret_cast<const unsigned char*>(ski.data()), int(ski.size()));
    addExt(x.get(), NID_subject_key_identifier, false, skiValue);
    ASN1_OCTET_STRING_free(skiValue);

    const std::string aki = p.selfKeyId ? ski : p.authorityKeyId;
    if (!aki.empty()) {
        AUTHORITY_KEYID* ak = AUTHORITY_KEYID_new();
        // From here ak owns the string, and AUTHORITY_KEYID_free releases both.
        ak->keyid = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(ak->keyid, reinterpret_cast<const unsigned char*>(aki.data()), int(aki.size()));
        addExt(x.get(), NID_authority_key_identifier, false, ak);
        AUTHORITY_KEYID_free(ak);
    }
    // An empty list adds no extension at all, rather than one without names.
    if (p.names && sk_GENERAL_NAME_num(p.names) > 0) addExt(x.get(), NID_subject_alt_name, false, p.names);
    for (const auto& [oid, value] : p.privateExts) addRawExt(x.get(), oid, value);

    if (X509_sign(x.get(), signingKey, p.digest) <= 0) throw std::runtime_error(OsslError("cannot sign the certificate"));
    return x;
}

// The subject with its serial-number attribute replaced in place (appended
// when it had none; left out when the answer is empty).
X509_NAME* withSerial(X509_NAME* subject, const std::string& serial) {
    // Works on a copy, as the subject belongs to the request or to the certificate being renewed.
    // The caller frees the result.
    X509_NAME* n = X509_NAME_dup(subject);
    int at = -1;
    // Each search starts from the beginning because a deletion shifts the later entries. For CN,
    // serial, O, serial the first hit sets at to 1, both serials go, and the new one lands at 1:
    // CN, serial, O. Without a hit at stays -1, which appends.
    for (int i; (i = X509_NAME_get_index_by_NID(n, NID_serialNumber, -1)) >= 0;) {
        if (at < 0) at = i;
        X509_NAME_ENTRY_free(X509_NAME_delete_entry(n, i));
    }
    if (!serial.empty())
        X509_NAME_add_entry_by_NID(n, NID_serialNumber, NameStringType(serial),
                                   reinterpret_cast<const unsigned char*>(serial.data()), int(serial.size()), at, 0);
    return n;
}

// Takes the last occurrence, as Cert::SubjectSerial() does, so a file is named after the same
// serial that the loaded certificate reports. The octets are used as stored, without conversion.
std::string lastSerialOf(X509_NAME* n) {
    int found = -1;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(n, NID_serialNumber, i)) >= 0;) found = i;
    if (found < 0) return {};
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, found));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

const EVP_MD* digestOfSignature(int sigNid) {
    int mdNid = NID_undef, pkNid = NID_undef;
    // sha256WithRSAEncryption splits into SHA-256 and RSA. Algorithms whose identifier names no
    // digest, such as Ed25519 or RSA-PSS, are refused here, since the new signature needs a digest
    // to reuse.
    if (!OBJ_find_sigid_algs(sigNid, &mdNid, &pkNid) || mdNid == NID_undef)
        throw std::runtime_error("unsupported signature algorithm");
    const EVP_MD* md = EVP_get_digestbynid(mdNid);
    if (!md) throw std::runtime_error("unsupported signature algorithm");
    return md;
}

// The trusted root, parsed but not held to an agent's key usage: a root
// restricted to certificate signing still signs.
struct Root {
    std::string pem;
    X509Ptr cert;
};

Root trustedRoot() {
    Root r{getRawRootCert(), nullptr};
    try {
        r.cert = Cert::ParseCRT(r.pem);
    } catch (const std::exception&) {
        // Replaces the parser's message with one that RootParseFailure derives from the configured
        // text.
        throw std::runtime_error(RootParseFailure(r.pem));
    }
    return r;
}

// Writes the file (new certificate, signer unless it is the root, root) and
// reads the certificate back from it.
X509Ptr writeAndParse(X509* made, X509* signer, const Root& root, const std::string& name) {
    std::string text = CertPem(made);
    if (signer) text += CertPem(signer);
    // The text is empty when CreateSelfSignedCert runs with no root configured; the other callers
    // get here with a root that has parsed.
    if (!root.pem.empty()) text += root.pem + "\n";
    WriteNewFile(name, text, 0644);
    InfoLog("Certificate file \"" + name + "\" generated.");
    // Parses the text in memory, not the file on disk; the new certificate stands first in it.
    return Cert::ParseCRT(text);
}

std::vector<std::pair<const char*, std::string>> privateExtensions(const IssueAnswers& a) {
    // Role and environment come from the answers, while scope and mode are the same for all issued
    // certificates. The extensions are added in this order.
    return {{KO_ROLE, a.Role}, {KO_ENVR, a.Env}, {KO_SCPE, "app.auth"}, {KO_MODE, "gateway,server"}};
}

// Shared by issuing and renewing, which differ in where the subject, key, names and digest come
// from and in the file prefix. The root, the file name and its availability are settled before
// anything is built, so those failures cost no signature and leave no file.
X509Ptr issue(EVP_PKEY* signerKey, X509* signer, X509_NAME* sourceSubject, EVP_PKEY* publicKey, GENERAL_NAMES* names,
              const EVP_MD* digest, const IssueAnswers& a, const std::string& prefix) {
    Root root = trustedRoot();
    // Equal encodings mean the same certificate. The answer decides two things: whether the new
    // certificate is a CA, and whether the signer's block is left out of the file, where the root
    // would otherwise appear twice.
    const bool signerIsRoot = derOf(signer) == derOf(root.cert.get());
    Name subject(withSerial(sourceSubject, a.Serial), X509_NAME_free);
    Parts p;
    p.subject = subject.get();
    p.issuer = X509_get_subject_name(signer);
    p.publicKey = publicKey;
    p.names = names;
    p.digest = digest;
    p.days = a.Days;
    p.ca = signerIsRoot;
    p.authorityKeyId = subjectKeyId(signer);
    p.privateExts = privateExtensions(a);
    // The name comes from the new subject, not the old one. An empty a.Serial removes the
    // attribute, so lastSerialOf gives an empty text and SerialFileName throws.
    const std::string name = SerialFileName(prefix, lastSerialOf(subject.get()), ".cer");
    EnsureFileIsFree(name);
    X509Ptr made = build(p, signerKey);
    return writeAndParse(made.get(), signerIsRoot ? nullptr : signer, root, name);
}

}  // namespace

// The parsed root is dropped; the throw is the answer.
void CheckTrustedRoot() { trustedRoot(); }

bool TrustedRootConfigured() { return !getRawRootCert().empty(); }

X509Ptr CreateSignedCert(EVP_PKEY* signerKey, X509_REQ* req, X509* signer, const IssueAnswers& a) {
    // Kept in a local because issue() borrows the pointer until the certificate is written.
    Names names = requestNames(req);
    return issue(signerKey, signer, X509_REQ_get_subject_name(req), X509_REQ_get0_pubkey(req), names.get(),
                 digestOfSignature(X509_REQ_get_signature_nid(req)), a, "");
}

X509Ptr RenewSignedCert(EVP_PKEY* signerKey, X509* signer, X509* toRenew, const IssueAnswers& a) {
    Names names = copiedNames(X509_get_ext_d2i(toRenew, NID_subject_alt_name, nullptr, nullptr));
    // Subject, public key and signature digest carry over from the old certificate, so its private
    // key keeps working. With serial A1 the file is re_A1.cer, which leaves an A1.cer untouched.
    return issue(signerKey, signer, X509_get_subject_name(toRenew), X509_get0_pubkey(toRenew), names.get(),
                 digestOfSignature(X509_get_signature_nid(toRenew)), a, "re_");
}

X509Ptr CreateSelfSignedCert(EVP_PKEY* key, X509_REQ* req, int64_t days) {
    // A configured root that does not parse throws here, before any signing; an unconfigured one
    // becomes an empty Root.
    Root root = TrustedRootConfigured() ? trustedRoot() : Root{};
    Names names = requestNames(req);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    Parts p;
    p.subject = subject;
    // The same pointer serves as subject and issuer, which makes the certificate self-issued. For
    // the signature to verify, key must be the private half of the request's public key.
    p.issuer = subject;
    p.publicKey = X509_REQ_get0_pubkey(req);
    p.names = names.get();
    p.digest = digestOfSignature(X509_REQ_get_signature_nid(req));
    p.days = days;
    p.ca = true;
    p.selfKeyId = true;
    const std::string name = SerialFileName("", lastSerialOf(subject), ".cer");
    EnsureFileIsFree(name);
    X509Ptr made = build(p, key);
    return writeAndParse(made.get(), nullptr, root, name);
}

}  // namespace tq::util
