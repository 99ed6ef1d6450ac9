// Requests and issued certificates read back through OpenSSL, and the
// files that must never overwrite one another.
#include "util/cert_make.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

#include "pki_fixture.h"
#include "util/base64.h"
#include "util/cert.h"
#include "work_folder.h"

namespace tq::util {
namespace {

CertReqInfo answers(const std::string& serial) {
    CertReqInfo i;
    i.CommonName = "agent.one";
    i.Country = "Deutschland";  // kept as answered, not held to two letters
    i.Locality = "München";
    i.Organization = "TQ Org";
    i.DNSName = "agent.one.test";
    i.SignatureAlgorithm = "SHA512WithRSA";
    i.Size = "2048";
    i.SerialNumber = serial;
    return i;
}

std::string entry(X509_NAME* n, int nid, int* type = nullptr) {
    int at = X509_NAME_get_index_by_NID(n, nid, -1);
    if (at < 0) return "<absent>";
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, at));
    if (type) *type = ASN1_STRING_type(s);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

std::vector<std::string> altNames(GENERAL_NAMES* names) {
    std::vector<std::string> out;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(g, &type));
        std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), size_t(ASN1_STRING_length(v)));
        out.push_back(std::to_string(type) + ":" + (type == GEN_IPADD ? std::to_string(raw.size()) : raw));
    }
    GENERAL_NAMES_free(names);
    return out;
}

PKeyPtr key2048() {
    static PKeyPtr k = GenerateRSAKey(2048);
    return k;
}

TEST(CertMake, SignatureAlgorithmsByName) {
    EXPECT_EQ(SignatureDigest("SHA256WithRSA"), EVP_sha256());
    EXPECT_EQ(SignatureDigest("SHA384WithRSA"), EVP_sha384());
    EXPECT_EQ(SignatureDigest("SHA512WithRSA"), EVP_sha512());
    for (const char* wrong : {"sha256withrsa", "SHA1WithRSA", ""}) {
        try {
            SignatureDigest(wrong);
            ADD_FAILURE() << wrong;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "option not found.");
        }
    }
}

TEST(CertMake, RequestCarriesTheAnswersAndTheAddresses) {
    X509ReqPtr req = BuildCSR(answers("6f1c1b2e-3d4a-4b5c-8d9e-0a1b2c3d4e5f"), key2048().get(),
                              {"127.0.0.1", "::1", "not an address"});
    EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha512WithRSAEncryption);
    X509_NAME* n = X509_REQ_get_subject_name(req.get());
    int type = 0;
    EXPECT_EQ(entry(n, NID_countryName), "Deutschland");
    EXPECT_EQ(entry(n, NID_localityName, &type), "München");
    EXPECT_EQ(type, V_ASN1_UTF8STRING);
    EXPECT_EQ(entry(n, NID_organizationName, &type), "TQ Org");
    EXPECT_EQ(type, V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(entry(n, NID_streetAddress), "");  // empty answers stay, as empty values
    EXPECT_EQ(entry(n, NID_serialNumber), "6f1c1b2e-3d4a-4b5c-8d9e-0a1b2c3d4e5f");
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    auto names = altNames(static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr)));
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    // The empty e-mail address is no name; the text that is no address is skipped.
    EXPECT_EQ(names, (std::vector<std::string>{"2:agent.one.test", "7:4", "7:16"}));
}

TEST(CertMake, RequestBodyLeavesSecretsAndLocalFieldsOut) {
    CertReqInfo i = answers("serial");
    i.Passphrase = "secret";
    i.Privatekey = "key";
    i.CSR = "pem";
    i.ProxyURL = "http://proxy";
    EXPECT_EQ(i.ToJSON().dump(),
              R"({"commonName":"agent.one","country":"Deutschland","dnsName":"agent.one.test","emailAddress":"",)"
              R"("locality":"München","organization":"TQ Org","organizationalUnit":"","passphrase":"",)"
              R"("postalCode":"","privateKey":"","province":"","signatureAlgorithm":"SHA512WithRSA","size":"2048",)"
              R"("streetAddress":""})");
}

class CertFiles : public test::InWorkFolder {};

TEST_F(CertFiles, NewFilesNeverReplaceOldOnes) {
    WriteNewFile("a.key", "first", 0600);
    struct stat st {};
    ASSERT_EQ(::stat("a.key", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    try {
        WriteNewFile("a.key", "second", 0600);
        ADD_FAILURE() << "overwritten";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "the file \"a.key\" already exists.");
    }
    std::ifstream in("a.key");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "first");
    std::filesystem::create_symlink("nowhere", "dangling.cer");
    EXPECT_THROW(EnsureFileIsFree("dangling.cer"), std::runtime_error);
    EXPECT_THROW(WriteNewFile("dangling.cer", "x", 0644), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists("nowhere"));
    EXPECT_NO_THROW(EnsureFileIsFree("b.key"));
}

TEST_F(CertFiles, IssuedCertificateTakesTheAnsweredSerialInPlace) {
    const auto& pki = test::TestPki();
    PKeyPtr interKey = parsePvtKey(pki.file("inter.key"), pki.passphrase);
    X509Ptr inter = Cert::ParseCRT(pki.file("inter.crt"));
    X509ReqPtr req = BuildCSR(answers("old-serial"), key2048().get(), {});
    X509Ptr made = CreateSignedCert(interKey.get(), req.get(), inter.get(), {"new-serial", "QA", "USER", 3});
    X509_NAME* n = X509_get_subject_name(made.get());
    EXPECT_EQ(entry(n, NID_serialNumber), "new-serial");
    EXPECT_EQ(X509_NAME_entry_count(n), X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())));
    EXPECT_EQ(X509_verify(made.get(), X509_get0_pubkey(inter.get())), 1);
    EXPECT_EQ(X509_check_ca(made.get()), 0);
    EXPECT_EQ(X509_get_signature_nid(made.get()), NID_sha512WithRSAEncryption);
    EXPECT_EQ(ASN1_STRING_length(X509_get0_subject_key_id(made.get())), 36);
    // Its authority key identifier names the signer's key, for chain building.
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(made.get());
    ASSERT_NE(aki, nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(inter.get())), 0);
    EXPECT_TRUE(std::filesystem::exists("new-serial.cer"));
    Cert c;
    c.LoadPublicCrt(Base64Encode(std::string(std::istreambuf_iterator<char>(std::ifstream("new-serial.cer").rdbuf()), {})));
    EXPECT_EQ(c.GetExtensions().Role, "USER");
    EXPECT_EQ(c.GetExtensions().Env, "QA");
    EXPECT_EQ(c.GetScopeList(), std::vector<std::string>{"app.auth"});

    // The root's own certificate object signs as the root: a CA.
    PKeyPtr rootKey = parsePvtKey(pki.file("root.key"), pki.passphrase);
    X509Ptr root = Cert::ParseCRT(pki.file("root.crt"));
    X509Ptr ca = CreateSignedCert(rootKey.get(), req.get(), root.get(), {"ca-serial", "QA", "USER", 3});
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
}

TEST_F(CertFiles, ValidityBeyondWhatCanBeWrittenIsRefused) {
    const auto& pki = test::TestPki();
    PKeyPtr interKey = parsePvtKey(pki.file("inter.key"), pki.passphrase);
    X509Ptr inter = Cert::ParseCRT(pki.file("inter.crt"));
    X509ReqPtr req = BuildCSR(answers("s"), key2048().get(), {});
    EXPECT_THROW(CreateSignedCert(interKey.get(), req.get(), inter.get(), {"long", "QA", "USER", int64_t(1) << 40}),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists("long.cer"));
}

// A serial from an answer, a request or a certificate names a plain file of
// the working directory or nothing at all.
TEST_F(CertFiles, SerialsThatWouldLeaveTheWorkingDirectoryNameNoFile) {
    struct Case {
        std::string serial, why;  // why: "" = a fine name
    } cases[] = {
        {"5a1e0c3b-7d2f-4e6a-9b8c-1d2e3f405162", ""},
        {"agent one.v2", ""},
        {"../escape", "it holds \"/\""},
        {"/tmp/escape", "it holds \"/\""},
        {"..", "it holds \"..\""},
        {"a..b", "it holds \"..\""},
        {"", "it is empty"},
        {std::string("nul\0x", 5), "it holds a NUL or control character"},
        {"line\nbreak", "it holds a NUL or control character"},
        {"del\x7f", "it holds a NUL or control character"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(SerialFileName("re_", c.serial, ".cer"), "re_" + c.serial + ".cer");
            EXPECT_EQ(c.why, "") << c.serial;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(c.why, "") << what;
            EXPECT_EQ(what.rfind("the serial number \"", 0), 0u) << what;
            EXPECT_TRUE(what.ends_with("\" cannot name a file in the working directory: " + c.why + ".")) << what;
            EXPECT_EQ(what.find_first_of(std::string("\n\x7f\0", 3)), std::string::npos) << what;
        }
    }
    // Issuing with such a serial writes nothing, here or above.
    const auto& pki = test::TestPki();
    PKeyPtr interKey = parsePvtKey(pki.file("inter.key"), pki.passphrase);
    X509Ptr inter = Cert::ParseCRT(pki.file("inter.crt"));
    X509ReqPtr req = BuildCSR(answers("../self-escape"), key2048().get(), {});
    EXPECT_THROW(CreateSignedCert(interKey.get(), req.get(), inter.get(), {"../escape", "QA", "USER", 3}),
                 std::runtime_error);
    EXPECT_THROW(CreateSelfSignedCert(interKey.get(), req.get(), 3), std::runtime_error);
    EXPECT_THROW(FreeRequestFiles("../escape"), std::runtime_error);
    for (const char* name : {"../escape.cer", "../self-escape.cer", "../escape.csr", "../escape.key"})
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST(CertMake, UuidsAreVersionFour) {
    std::string a = NewUUID(), b = NewUUID();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_EQ(a[8], '-');
    EXPECT_EQ(a[23], '-');
}

}  // namespace
}  // namespace tq::util
