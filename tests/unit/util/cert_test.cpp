#include "util/cert.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "pki_fixture.h"
#include "support/files.h"
#include "support/shell.h"
#include "util/base64.h"
#include "util/passphrase.h"
#include "util/root_cert.h"
#include "util/trim.h"

namespace tq::util {
namespace {

std::string verifyError(const std::string& pem) {
    try {
        Cert::AgentCertVerify(pem);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(CertVerify, ChainsAgainstTheTrustedRoot) {
    const auto& pki = test::TestPki();
    std::string stranger = pki.file("stranger.crt"), inter = pki.file("inter.crt");
    std::string notDer = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string pem, errorPrefix;  // "" = accepted
    } cases[] = {
        {pki.file("agent.crt"), ""},
        {pki.file("agent2_chain.crt"), ""},
        {pki.file("agent2_chain_extra.crt"), ""},
        {pki.file("agent_extra.crt"), ""},
        {"leading text\n" + pki.file("agent.crt"), ""},
        {pki.file("agent2.crt"), "failed to verify the CA: "},
        {pki.file("expired.crt"), "failed to verify the CA: "},
        {pki.file("clientonly.crt"), "failed to verify the CA: "},
        {stranger, "failed to verify the CA: "},
        {stranger + inter, "failed to verify the root issuer: "},
        {pki.file("agent_blankline.crt"), "failed to parse PEM block containing the cert der."},
        {pki.file("agent.crt") + "trailing", "failed to parse PEM block containing the cert der."},
        {"", "failed to parse PEM block containing the cert der."},
        {notDer, "failed to parse DER encoded certificate: "},
    };
    for (const auto& c : cases) {
        std::string err = verifyError(c.pem);
        if (c.errorPrefix.empty())
            EXPECT_EQ(err, "") << c.pem.substr(0, 80);
        else
            EXPECT_EQ(err.substr(0, c.errorPrefix.size()), c.errorPrefix) << err;
    }
}

TEST(CertVerify, LoadPublicCrtKeepsTheLeaf) {
    const auto& pki = test::TestPki();
    Cert c;
    c.LoadPublicCrt(pki.b64("agent2_chain.crt"));
    EXPECT_EQ(c.SubjectSerial(), pki.file("agent2.id"));
    EXPECT_EQ(c.IssuerCommonName(), "TQ Test Intermediate");
    EXPECT_THROW(c.LoadPublicCrt("%%%"), std::runtime_error);
}

TEST(RootCert, StoredEncipheredAndReadBack) {
    const auto& pki = test::TestPki();
    std::string root = TrimSpace(pki.file("root.crt"));
    EXPECT_EQ(getRawRootCert(), root);
    EXPECT_EQ(HexRootCert().size() % 16, 0u);
    EXPECT_EQ(HexRootCert().find("BEGIN"), std::string::npos);
}

TEST(CertInfo, ExtensionsScopesAndDetail) {
    const auto& pki = test::TestPki();
    Cert agent;
    agent.LoadPublicCrt(pki.b64("agent.crt"));
    auto exts = agent.GetExtensions();
    EXPECT_EQ(exts.Role, "ADMIN");
    EXPECT_EQ(exts.Env, "DEV");
    EXPECT_EQ(agent.GetScopeList(), (std::vector<std::string>{"app.auth", "app.read"}));
    EXPECT_EQ(agent.GetCertDetail().JSON(),
              R"({"commonName":"agent.local","country":"DE","dnsName":"agent.local",)"
              R"("emailAddress":"agent@example.com","locality":"Berlin","organization":"TQ Test",)"
              R"("organizationalUnit":"QA","postalCode":"","province":"Berlin","streetAddress":"",)"
              R"("serialNumber":")" + pki.file("agent.id") +
                  R"(","exts":{"role":"ADMIN","env":"DEV","scope":"app.auth|app.read"}})");

    Cert service;
    service.LoadPublicCrt(pki.b64("service.crt"));
    auto d = service.GetCertDetail();
    EXPECT_EQ(d.EmailAddress, "");
    EXPECT_EQ(d.DNSName, "localhost");
    try {
        service.GetScopeList();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no scope found in the certificate.");
    }
}

TEST(CertParse, FirstBlockOrFixedFailure) {
    const auto& pki = test::TestPki();
    EXPECT_NE(Cert::ParseCRT(pki.file("agent2_chain.crt")), nullptr);
    for (auto [fn, text] : {std::pair{0, "failed to parse PEM block containing the public key"},
                            std::pair{1, "failed to parse PEM block in the specified CSR file."}}) {
        try {
            fn == 0 ? (void)Cert::ParseCRT("no pem") : (void)Cert::ParseCSR("no pem");
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

TEST(PrivateKey, ParseFailures) {
    const auto& pki = test::TestPki();
    test::SetCache(pki.passphrase.c_str());
    Cert c;
    c.LoadKeypair(pki.b64("agent.crt"), pki.b64("agent.key"));
    std::string plain = c.GetDecryptedPrivateKey();
    EXPECT_EQ(plain.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(plain.find("ENCRYPTED"), std::string::npos);
    struct Case {
        std::string pem, pass, error;
    } cases[] = {
        {"garbage", pki.passphrase, "no key found"},
        {plain, pki.passphrase, "decrypt failed: no DEK-Info header in block"},
        {pki.file("agent.key"), "wrong", "decrypt failed: decryption password incorrect"},
    };
    for (const auto& k : cases) {
        try {
            parsePvtKey(k.pem, k.pass);
            ADD_FAILURE() << k.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, k.error.size()), k.error);
        }
    }
    EXPECT_NE(parsePvtKey(pki.file("agent.key"), "\t" + pki.passphrase + " "), nullptr);
}

std::string parseError(const std::string& pem, const std::string& passphrase) {
    try {
        parsePvtKey(pem, passphrase);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A legacy-encrypted block of exactly `plain` (padding included) under
// `passphrase`, as the PEM encryption derives its key: MD5, the IV as salt.
std::string legacyBlock(const std::string& plain, const std::string& passphrase) {
    const std::string iv(16, '\x5a');
    unsigned char key[32];
    EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                   reinterpret_cast<const unsigned char*>(passphrase.data()), int(passphrase.size()), 1, key, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(plain.size(), '\0');
    int n = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    std::string ivHex;
    for (size_t i = 0; i < iv.size(); ++i) ivHex += "5A";
    return "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + ivHex + "\n\n" +
           Base64Encode(out) + "\n-----END RSA PRIVATE KEY-----\n";
}

// Whatever a wrong passphrase turns the bytes into, it is reported as a wrong
// passphrase; only bytes that decrypt to one DER value are a malformed key.
TEST(PrivateKey, AWrongPassphraseIsReportedAsSuchHoweverTheBytesFall) {
    const std::string wrongPass = "wrong", incorrect = "decrypt failed: decryption password incorrect";
    struct Case {
        std::string plain, error;  // `plain` as the wrong passphrase decrypts it
    } cases[] = {
        {std::string(31, '\x42') + "\x01", incorrect},                       // valid padding, no DER
        {std::string("\x30\x40") + std::string(29, '\x42') + "\x01", incorrect},  // a SEQUENCE cut short
        {std::string(30, '\x42') + "\x02\x02", incorrect},
        {std::string(31, '\x42') + std::string(1, '\0'), incorrect},  // no valid padding
        {std::string("\x30\x03\x02\x01\x05") + std::string(11, '\x0b'), "parse private key failed. "},
    };
    for (const auto& c : cases) {
        const std::string got = parseError(legacyBlock(c.plain, wrongPass), wrongPass);
        if (c.error == incorrect) {
            EXPECT_EQ(got, incorrect);
        } else {
            EXPECT_EQ(got.substr(0, c.error.size()), c.error) << got;
        }
    }

    // Every key of the test PKI, each with many wrong passphrases: about one
    // passphrase in 256 leaves valid padding, which a check of the padding
    // alone took for a malformed key.
    const auto& pki = test::TestPki();
    for (const char* name : {"root.key", "inter.key", "agent.key", "agent2.key", "service.key", "stranger.key"}) {
        const std::string pem = pki.file(name);
        size_t other = 0;
        for (int i = 0; i < 1500; ++i)
            if (parseError(pem, "wrong-" + std::to_string(i)) != incorrect) ++other;
        EXPECT_EQ(other, 0u) << name;
    }
}

// Keys as the openssl command writes them by default: encrypted PKCS#8 is
// taken, an unencrypted key is refused with the command that encrypts it,
// and that command's output is taken.
TEST(PrivateKey, KeyFormatsOfTheOpensslCommand) {
    const std::string dir = test::TestPki().dir + "/../openssl-keys";
    std::filesystem::create_directories(dir);
    const std::string in = "cd " + dir + " && ";
    ASSERT_EQ(test::Shell(in + "openssl genrsa -out plain.pem 2048 2>/dev/null").status, 0);
    ASSERT_EQ(test::Shell(in + "openssl genrsa -aes256 -passout pass:pk8-pass -out genrsa.pem 2048 2>/dev/null").status, 0);
    ASSERT_EQ(test::Shell(in + "openssl req -newkey rsa:2048 -passout pass:pk8-pass -keyout req.pem -subj /CN=k "
                               "-out req.csr 2>/dev/null").status,
              0);
    const std::string plain = test::ReadFile(dir + "/plain.pem");
    ASSERT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << plain;
    const std::string refused = parseError(plain, "pk8-pass");
    EXPECT_EQ(refused.rfind("decrypt failed: no DEK-Info header in block. The key is not encrypted; encrypt it with a "
                            "passphrase: openssl pkcs8 -topk8 -v2 aes-256-cbc -in <key file> -out <new key file>",
                            0),
              0u)
        << refused;
    ASSERT_EQ(test::Shell(in + "openssl pkcs8 -topk8 -v2 aes-256-cbc -in plain.pem -out converted.pem "
                               "-passout pass:pk8-pass").status,
              0);
    for (const char* name : {"genrsa.pem", "req.pem", "converted.pem"}) {
        const std::string pem = test::ReadFile(dir + "/" + name);
        EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << name;
        EXPECT_EQ(parseError(pem, " pk8-pass "), "") << name;
        EXPECT_EQ(parseError(pem, "wrong"), "decrypt failed: decryption password incorrect") << name;
    }
    // The same key in both forms.
    EXPECT_EQ(RsaKeyPem(parsePvtKey(test::ReadFile(dir + "/converted.pem"), "pk8-pass").get()),
              test::Shell(in + "openssl rsa -traditional -in plain.pem 2>/dev/null").out);
}

TEST(PrivateKey, CachedPassphrase) {
    const auto& pki = test::TestPki();
    Cert c;
    test::SetCache("wrong");
    try {
        c.LoadPrivateKey(pki.b64("agent.key"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "faild in passphrase decryption.");
    }
    test::SetCache(("  " + pki.passphrase + "  ").c_str());
    ::chmod(ClientSecretPath().c_str(), 0644);
    EXPECT_EQ(c.LoadPrivateKey(pki.b64("agent.key")).Passphrase, pki.passphrase);
    struct stat st {};
    ASSERT_EQ(::stat(ClientSecretPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadCachedPassphrase(), pki.passphrase);
}

TEST(PrivateKey, PairMustMatch) {
    const auto& pki = test::TestPki();
    test::SetCache(pki.passphrase.c_str());
    Cert c;
    EXPECT_THROW(c.LoadKeypair(pki.b64("agent.crt"), pki.b64("agent2.key")), std::runtime_error);
    EXPECT_EQ(c.LoadKeypair(pki.b64("agent.crt"), pki.b64("agent.key")), pki.passphrase);
}

TEST(PrivateKey, TlsMaterialLoadsIntoAContext) {
    const auto& pki = test::TestPki();
    test::SetCache(pki.passphrase.c_str());
    Cert c;
    c.LoadKeypair(pki.b64("service.crt"), pki.b64("service.key"));
    auto m = c.GetTLSConfigFromBase64Keys();
    EXPECT_EQ(m.RootPem, TrimSpace(pki.file("root.crt")));
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(m.CertPem.data(), int(m.CertPem.size()));
    BIO* kb = BIO_new_mem_buf(m.KeyPem.data(), int(m.KeyPem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, x), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, k), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace tq::util
