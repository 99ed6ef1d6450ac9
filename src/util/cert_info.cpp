// Subject details and private extensions of the agent's certificate.
#include <openssl/x509v3.h>

#include <stdexcept>

#include <fmt/format.h>

#include "util/cert.h"

namespace tq::util {
namespace {

std::string entryText(X509_NAME* name, int index) {
    // Callers pass the result of a search straight in, so a negative index means the field is
    // absent and reads as empty. A value that cannot be converted to UTF-8 reads as empty too.
    if (index < 0) return {};
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
    return out;
}

std::string firstOf(X509_NAME* name, int nid) { return entryText(name, X509_NAME_get_index_by_NID(name, nid, -1)); }

// Single-valued name fields take their last occurrence.
std::string lastOf(X509_NAME* name, int nid) {
    int found = -1;
    // The search resumes after the index it is given, so each hit is fed back in. With the field
    // at entries 2 and 5, i runs 2, 5, then negative, and found ends as 5; with no such field it
    // stays -1 and the text is empty.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) found = i;
    return entryText(name, found);
}

std::string firstAltName(X509* cert, int type) {
    // OpenSSL hands over a decoded copy that must be freed below. It is null when the extension is
    // absent or does not decode; the loop condition and GENERAL_NAMES_free both accept that.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    std::string out;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type != type) continue;
        // The union member has to match the entry's type, so this serves GEN_DNS and GEN_EMAIL;
        // another type would need its own branch.
        ASN1_IA5STRING* s = type == GEN_DNS ? g->d.dNSName : g->d.rfc822Name;
        out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
        break;
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Raw octets of every extension with the given identifier, in order.
std::vector<std::string> extensionValues(X509* cert, const char* oid) {
    std::vector<std::string> out;
    // A null certificate gives an empty list. GetExtensions and GetScopeList rely on this, since
    // they pass leaf_ on without checking it.
    for (int i = 0; cert && i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        char buf[80];
        // The final 1 asks for dotted digits even for an identifier OpenSSL knows by name, so the
        // comparison with the KO_ constants is between numbers.
        OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(ext), 1);
        if (std::string_view(buf) != oid) continue;
        ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), size_t(ASN1_STRING_length(v)));
    }
    return out;
}

// With a repeated extension the last value counts, and an absent one reads as empty. GetScopeList
// differs on both points: it splits the first value and throws when there is none.
std::string lastValue(X509* cert, const char* oid) {
    auto all = extensionValues(cert, oid);
    return all.empty() ? std::string() : all.back();
}

// JSON string with the escapes of the agent's peers (HTML characters too).
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': case '>': case '&': out += fmt::format("\\u{:04x}", c); break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else if (c == 0xe2 && i + 2 < s.size() && uint8_t(s[i + 1]) == 0x80 &&
                         (uint8_t(s[i + 2]) == 0xa8 || uint8_t(s[i + 2]) == 0xa9)) {
                    // The bytes e2 80 a8 and e2 80 a9 are the UTF-8 forms of U+2028 and U+2029.
                    // Other bytes from 0x80 up are copied as they are, so UTF-8 text passes
                    // through unchanged.
                    out += uint8_t(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    // Two steps here and one from the loop pass over all three bytes of the
                    // character.
                    i += 2;
                } else out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string CertDetail::JSON() const {
    // Built first because it goes into the outer text as an object, not through quoted(). Each
    // value there comes with its own quotation marks, so the formats have none around the
    // placeholders.
    std::string exts = fmt::format(R"({{"role":{},"env":{},"scope":{}}})", quoted(Exts.Role), quoted(Exts.Env),
                                   quoted(Exts.Scope));
    return fmt::format(
        R"({{"commonName":{},"country":{},"dnsName":{},"emailAddress":{},"locality":{},"organization":{},)"
        R"("organizationalUnit":{},"postalCode":{},"province":{},"streetAddress":{},"serialNumber":{},"exts":{}}})",
        quoted(CommonName), quoted(Country), quoted(DNSName), quoted(EmailAddress), quoted(Locality),
        quoted(Organization), quoted(OrganizationalUnit), quoted(PostalCode), quoted(Province),
        quoted(StreetAddress), quoted(SerialNumber), exts);
}

std::string Cert::SubjectSerial() const {
    return leaf_ ? lastOf(X509_get_subject_name(leaf_.get()), NID_serialNumber) : std::string();
}

std::string Cert::IssuerCommonName() const {
    return leaf_ ? lastOf(X509_get_issuer_name(leaf_.get()), NID_commonName) : std::string();
}

CertExts Cert::GetExtensions() const {
    return {lastValue(leaf_.get(), KO_ROLE), lastValue(leaf_.get(), KO_ENVR), lastValue(leaf_.get(), KO_SCPE)};
}

std::vector<std::string> Cert::GetScopeList() const {
    auto scopes = extensionValues(leaf_.get(), KO_SCPE);
    if (scopes.empty()) throw std::runtime_error("no scope found in the certificate.");
    std::vector<std::string> out;
    // A view into scopes, which must therefore outlive the loop. "a|b" gives "a" and "b", "a|"
    // gives "a" and an empty string, and an empty value gives one empty string, so the result has
    // at least one element.
    std::string_view rest = scopes.front();
    for (size_t bar; (bar = rest.find('|')) != std::string_view::npos; rest.remove_prefix(bar + 1))
        out.emplace_back(rest.substr(0, bar));
    out.emplace_back(rest);
    return out;
}

CertDetail Cert::GetCertDetail() const {
    CertDetail d;
    // Without a certificate all fields stay empty and nothing is thrown.
    if (!leaf_) return d;
    X509_NAME* s = X509_get_subject_name(leaf_.get());
    // The common name and the serial number take their last occurrence, the other subject fields
    // their first. The serial thus agrees with SubjectSerial().
    d.CommonName = lastOf(s, NID_commonName);
    d.Country = firstOf(s, NID_countryName);
    d.DNSName = firstAltName(leaf_.get(), GEN_DNS);
    d.EmailAddress = firstAltName(leaf_.get(), GEN_EMAIL);
    d.Locality = firstOf(s, NID_localityName);
    d.Organization = firstOf(s, NID_organizationName);
    d.OrganizationalUnit = firstOf(s, NID_organizationalUnitName);
    d.PostalCode = firstOf(s, NID_postalCode);
    d.Province = firstOf(s, NID_stateOrProvinceName);
    d.StreetAddress = firstOf(s, NID_streetAddress);
    d.SerialNumber = lastOf(s, NID_serialNumber);
    d.Exts = GetExtensions();
    return d;
}

}  // namespace tq::util
