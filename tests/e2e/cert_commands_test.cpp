// The interactive certificate commands of the real tq-agent, driven through
// a pipe and a pseudo-terminal, with everything they make checked by the
// openssl command; submissions go to tq-service's issuer, to a stub that
// fails, and through a proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service_process.h"
#include "e2e/support/process.h"
#include "support/shell.h"
#include "unit/util/pki_fixture.h"
#include "support/files.h"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

// A command line with its standard error merged into the output.
ShellResult sh(const std::string& cmd) { return Shell(cmd + " 2>&1"); }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string lines(const std::vector<std::string>& answers) {
    std::string s;
    for (const auto& a : answers) s += a + "\n";
    return s;
}

constexpr const char* kSerial = "5a1e0c3b-7d2f-4e6a-9b8c-1d2e3f405162";

// The request answers up to the submission question, with wrong menu
// answers first.
std::vector<std::string> requestAnswers(const std::string& serial, const std::string& alg = "SHA384WithRSA",
                                        const std::string& size = "2048") {
    return {"agent.one", "DE", "Berlin", "Mitte", "10115", "1 Main Street", "TQ Org", "Ops", "agent.one.test",
            "ops@one.test", serial, "sha384withrsa", alg, "4096", size, "  request-pass  "};
}

class CertCommands : public testing::Test {
protected:
    void SetUp() override {
        const Pki& pki = TestPki();
        work_ = MakeTempDir("certs");
        for (const char* f : {"root.crt", "root.key", "inter.crt", "inter.key", "agent.crt", "agent.key"})
            fs::copy_file(pki.dir + "/" + f, work_ + "/" + f);
    }
    void TearDown() override { fs::remove_all(work_); }

    RunResult agent(const std::string& flag, const std::string& input,
                    std::vector<std::pair<std::string, std::string>> env = {}) const {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = {flag};
        o.cwd = work_;
        o.stdinText = input;
        o.env = std::move(env);
        return RunProcess(o, std::chrono::seconds(60));
    }
    RunResult agentArgs(const std::vector<std::string>& args, const std::string& input) const {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = args;
        o.cwd = work_;
        o.stdinText = input;
        return RunProcess(o, std::chrono::seconds(60));
    }
    std::string path(const std::string& name) const { return work_ + "/" + name; }
    ShellResult ossl(const std::string& args) const { return sh("cd " + work_ + " && openssl " + args); }

    // A request made by the agent itself.
    void makeRequest(const std::string& serial) const {
        auto answers = requestAnswers(serial);
        answers.push_back("n");
        RunResult r = agent("-gen", lines(answers));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    RunResult sign(const std::string& keyFile, const std::string& serial, bool selfSigned,
                   const std::string& signerFile, const std::string& role = "ADMIN", int days = 30) const {
        std::vector<std::string> a{keyFile, TestPki().passphrase, std::to_string(days), serial, role, "DEV",
                                   std::string(kSerial) + ".csr", selfSigned ? "y" : "n"};
        if (!selfSigned) a.push_back(signerFile);
        if (selfSigned) a[1] = "request-pass";
        return agent("-sgn", lines(a));
    }
    std::string text(const std::string& cert) const { return ossl("x509 -noout -text -in " + cert).out; }

    std::string work_;
};

TEST_F(CertCommands, RequestMakesAVerifiedRequestAndAnEncryptedKey) {
    struct Case {
        std::string alg, size, opensslAlg, bits;
    } cases[] = {{"SHA384WithRSA", "2048", "sha384WithRSAEncryption", "2048 bit"},
                 {"SHA512WithRSA", "3072", "sha512WithRSAEncryption", "3072 bit"}};
    for (const auto& c : cases) {
        const std::string serial = "00000000-0000-4000-8000-00000000" + c.size;
        auto answers = requestAnswers(serial, c.alg, c.size);
        answers.push_back("no");
        RunResult r = agent("-gen", lines(answers));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count(r.out, "Unavailable option. Please try it again."), 2u) << r.out;
        EXPECT_NE(r.out.find("[CSR file \"" + serial + ".csr\" generated.]"), std::string::npos);
        EXPECT_NE(r.out.find("[Private Key file \"" + serial + ".key\" generated.]"), std::string::npos);

        ShellResult req = ossl("req -verify -noout -text -in " + serial + ".csr");
        ASSERT_EQ(req.status, 0) << req.out;
        EXPECT_NE(req.out.find("verify OK"), std::string::npos);
        EXPECT_NE(req.out.find("C = DE, ST = Berlin, L = Mitte, street = 1 Main Street, postalCode = 10115, "
                               "O = TQ Org, OU = Ops, CN = agent.one, serialNumber = " + serial),
                  std::string::npos)
            << req.out;
        EXPECT_NE(req.out.find("DNS:agent.one.test, email:ops@one.test, IP Address:127.0.0.1"), std::string::npos)
            << req.out;
        EXPECT_NE(req.out.find(c.opensslAlg), std::string::npos);
        EXPECT_NE(req.out.find(c.bits), std::string::npos);

        ShellResult key = ossl("rsa -check -noout -passin pass:request-pass -in " + serial + ".key");
        EXPECT_EQ(key.status, 0) << key.out;
        EXPECT_NE(ReadFile(path(serial + ".key")).find("DEK-Info: AES-256-CBC,"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(path(serial + ".key").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The same serial again: nothing is overwritten.
    const std::string serial = "00000000-0000-4000-8000-000000002048";
    const std::string before = ReadFile(path(serial + ".key"));
    auto answers = requestAnswers(serial);
    answers.push_back("n");
    RunResult again = agent("-gen", lines(answers));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("the file \"" + serial + ".csr\" already exists."), std::string::npos) << again.out;
    EXPECT_EQ(ReadFile(path(serial + ".key")), before);
}

TEST_F(CertCommands, EndOfInputAtAnyPromptFailsAndMakesNothing) {
    struct Case {
        const char* flag;
        std::vector<std::string> answers;  // every prompt answered
    } cases[] = {
        {"-gen", [] { auto a = requestAnswers(kSerial); a.push_back("n"); return a; }()},
        {"-sgn", {"inter.key", "unit-pass", "30", kSerial, "ADMIN", "DEV", "x.csr", "n", "inter.crt"}},
        {"-rnw", {"inter.key", "unit-pass", "inter.crt", "30", kSerial, "ADMIN", "DEV", "agent.crt"}},
    };
    for (const auto& c : cases) {
        for (size_t n = 0; n + 1 < c.answers.size(); ++n) {
            std::vector<std::string> given(c.answers.begin(), c.answers.begin() + long(n));
            RunResult r = agent(c.flag, lines(given));
            EXPECT_EQ(r.status, 1) << c.flag << " after " << n << " answers:\n" << r.out;
            EXPECT_NE(r.out.find(" EOF]"), std::string::npos) << r.out;
        }
    }
    EXPECT_FALSE(fs::exists(path(std::string(kSerial) + ".csr")));
    EXPECT_FALSE(fs::exists(path(std::string(kSerial) + ".key")));
    EXPECT_FALSE(fs::exists(path(std::string(kSerial) + ".cer")));
    EXPECT_FALSE(fs::exists(path(std::string("re_") + kSerial + ".cer")));
}

TEST_F(CertCommands, SignedCertificatesCarryTheirPropertiesAndEndWithTheRoot) {
    makeRequest(kSerial);
    const std::string agentId = "11111111-2222-4333-8444-555555555555", rootId = "22222222-2222-4333-8444-555555555555";

    // Signed by the intermediate: new, signer, root.
    RunResult r = sign("inter.key", agentId, false, "inter.crt", "admin\nADMIN", 30);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "Unavailable option"), 1u);
    EXPECT_NE(r.out.find("The signing process is now completed."), std::string::npos);
    const std::string byInter = agentId + ".cer";
    EXPECT_EQ(count(ReadFile(path(byInter)), "-----BEGIN CERTIFICATE-----"), 3u);
    EXPECT_EQ(ossl("verify -CAfile root.crt -untrusted inter.crt " + byInter).status, 0);
    std::string t = text(byInter);
    EXPECT_NE(t.find("Key Usage: critical\n                Digital Signature, Key Encipherment\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Basic Constraints: critical\n                CA:FALSE"), std::string::npos);
    EXPECT_NE(t.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(t.find("serialNumber = " + agentId), std::string::npos);
    EXPECT_NE(t.find("Issuer: C = DE, ST = Berlin, L = Berlin, O = TQ Test, OU = QA, CN = TQ Test Intermediate"),
              std::string::npos);
    EXPECT_NE(t.find("DNS:agent.one.test, email:ops@one.test, IP Address:127.0.0.1"), std::string::npos);
    EXPECT_NE(t.find("Signature Algorithm: sha384WithRSAEncryption"), std::string::npos);
    // The four private extensions, in order, none critical.
    size_t role = t.find("1.10.10.1: \n                ADMIN"), env = t.find("1.20.10.1: \n                DEV"),
           scope = t.find("1.20.20.1: \n                app.auth"), mode = t.find("1.20.30.1: \n                gateway,server");
    ASSERT_NE(role, std::string::npos) << t;
    EXPECT_TRUE(role < env && env < scope && scope < mode && mode != std::string::npos) << t;
    // The subject key identifier is the text of a version 4 UUID.
    std::smatch ski;
    ASSERT_TRUE(std::regex_search(t, ski, std::regex("Subject Key Identifier: \n +([0-9A-F:]+)")));
    std::string id;
    for (size_t i = 0; i < ski[1].str().size(); i += 3) id += char(std::stoi(ski[1].str().substr(i, 2), nullptr, 16));
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    std::string serialHex = ossl("x509 -noout -serial -in " + byInter).out;
    EXPECT_LE(serialHex.size(), std::string("serial=\n").size() + 32);
    EXPECT_EQ(ossl("x509 -noout -checkend " + std::to_string(30 * 86400 - 600) + " -in " + byInter).status, 0);
    EXPECT_EQ(ossl("x509 -noout -checkend " + std::to_string(30 * 86400 + 600) + " -in " + byInter).status, 1);

    // The agent takes it as an identity certificate.
    RunResult vfy = agentArgs({"-vfy", "-smp", "-pbk", sh("base64 -w0 " + path(byInter)).out}, "");
    EXPECT_EQ(vfy.status, 0) << vfy.out;
    EXPECT_NE(vfy.out.find("\"serialNumber\":\"" + agentId + "\",\"exts\":{\"role\":\"ADMIN\",\"env\":\"DEV\",\"scope\":\"app.auth\"}"),
              std::string::npos) << vfy.out;
    // With the request's key it is a whole identity: the pair check passes
    // and its tokens name it.
    const std::string cert64 = sh("base64 -w0 " + path(byInter)).out;
    const std::string key64 = sh("base64 -w0 " + path(std::string(kSerial) + ".key")).out;
    RunResult enc = agentArgs({"-enc", "-pbk", cert64, "-pks", key64}, "request-pass\n");
    ASSERT_EQ(enc.status, 0) << enc.out;
    std::string oneShot = enc.out.substr(0, enc.out.find_last_not_of('\n') + 1);
    oneShot = oneShot.substr(oneShot.rfind('\n') + 1);
    RunResult bearer = agentArgs({"-dec", "-pbk", cert64, "-pks", key64, "-dat", oneShot}, "");
    ASSERT_EQ(bearer.status, 0) << bearer.out;
    std::string token = bearer.out.substr(0, bearer.out.find_last_not_of('\n') + 1);
    token = token.substr(token.rfind('\n') + 1);
    const size_t dot = token.find('.');
    RunResult owner = agentArgs(
        {"-vsg", "-smp", "-pbk", cert64, "-osg", token.substr(dot + 1), "-dat", token.substr(0, dot)}, "");
    EXPECT_EQ(owner.status, 0) << owner.out;
    EXPECT_EQ(owner.out, agentId);

    // Signed by the root: new, root; a CA that signs certificates.
    r = sign("root.key", rootId, false, "root.crt");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string byRoot = rootId + ".cer";
    EXPECT_EQ(count(ReadFile(path(byRoot)), "-----BEGIN CERTIFICATE-----"), 2u);
    EXPECT_EQ(ossl("verify -CAfile root.crt " + byRoot).status, 0);
    t = text(byRoot);
    EXPECT_NE(t.find("Digital Signature, Key Encipherment, Certificate Sign"), std::string::npos) << t;
    EXPECT_NE(t.find("CA:TRUE"), std::string::npos);

    // Self-signed with the request's own key: its serial, no extensions of ours.
    r = sign(std::string(kSerial) + ".key", "ignored", true, "");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string self = std::string(kSerial) + ".cer";
    EXPECT_EQ(count(ReadFile(path(self)), "-----BEGIN CERTIFICATE-----"), 2u);
    t = text(self);
    EXPECT_EQ(t.find("1.10.10.1"), std::string::npos) << t;
    EXPECT_NE(t.find("Issuer: C = DE, ST = Berlin, L = Mitte"), std::string::npos);
    EXPECT_NE(t.find("CA:TRUE"), std::string::npos);
    EXPECT_EQ(ossl("verify -CAfile " + self + " " + self).status, 0);
    std::smatch skid, akid;
    ASSERT_TRUE(std::regex_search(t, skid, std::regex("Subject Key Identifier: \n +([0-9A-F:]+)")));
    ASSERT_TRUE(std::regex_search(t, akid, std::regex("Authority Key Identifier: \n +([0-9A-F:]+)")));
    EXPECT_EQ(skid[1].str(), akid[1].str());
}

TEST_F(CertCommands, SigningFailuresEndWithStatusOne) {
    makeRequest(kSerial);
    std::ofstream(path("notes.txt")) << "no request here\n";
    struct Case {
        std::vector<std::string> answers;
        std::string message;
    } cases[] = {
        {{"inter.key", "wrong", "30", kSerial, "ADMIN", "DEV", std::string(kSerial) + ".csr", "n", "inter.crt"},
         "decrypt failed: "},
        {{"inter.key", "unit-pass", "30", kSerial, "ADMIN", "DEV", std::string(kSerial) + ".csr", "n", "agent.key"},
         "failed to parse DER encoded certificate: "},
        {{"inter.key", "unit-pass", "30", kSerial, "ADMIN", "DEV", "notes.txt", "n", "inter.crt"},
         "failed to parse PEM block in the specified CSR file."},
        {{"inter.key", "unit-pass", "soon"}, "Unavailable option. Please try it again."},
        {{"missing.key", "unit-pass", "30", kSerial, "ADMIN", "DEV", std::string(kSerial) + ".csr", "n", "inter.crt"},
         "missing.key"},
    };
    for (const auto& c : cases) {
        RunResult r = agent("-sgn", lines(c.answers));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("[Sign "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(path(std::string(kSerial) + ".cer")));
}

TEST_F(CertCommands, DaysBelowOneAreAskedAgain) {
    makeRequest(kSerial);
    RunResult r = agent("-sgn", lines({"inter.key", "unit-pass", "0", "-5", "2", kSerial, "USER", "QA",
                                       std::string(kSerial) + ".csr", "n", "inter.crt"}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "Specify number of days towards expiration"), 3u);
    EXPECT_EQ(count(r.out, "Unavailable option. Please try it again."), 2u);
    EXPECT_EQ(ossl("x509 -noout -checkend " + std::to_string(2 * 86400 + 600) + " -in " + kSerial + ".cer").status, 1);
}

TEST_F(CertCommands, RenewalKeepsKeyAndNamesWithTheNewSerial) {
    makeRequest(kSerial);
    const std::string first = "33333333-2222-4333-8444-555555555555", renewed = "44444444-2222-4333-8444-555555555555";
    ASSERT_EQ(sign("inter.key", first, false, "inter.crt").status, 0);
    RunResult r = agent("-rnw", lines({"inter.key", "unit-pass", "inter.crt", "90", renewed, "GUEST", "prod", "QA",
                                       first + ".cer"}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Deverloper's UUID for TQ Console integration"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Available environments are - \"DEV\", \"TEST\", \"QA\", \"UAT\", \"STAGE\", \"PROD\""),
              std::string::npos);
    EXPECT_NE(r.out.find("The renewal process is now completed."), std::string::npos);
    const std::string file = "re_" + renewed + ".cer";
    EXPECT_EQ(count(ReadFile(path(file)), "-----BEGIN CERTIFICATE-----"), 3u);
    EXPECT_EQ(ossl("verify -CAfile root.crt -untrusted inter.crt " + file).status, 0);
    EXPECT_EQ(ossl("x509 -noout -pubkey -in " + file).out, ossl("x509 -noout -pubkey -in " + first + ".cer").out);
    std::string t = text(file);
    EXPECT_NE(t.find("serialNumber = " + renewed), std::string::npos);
    EXPECT_NE(t.find("DNS:agent.one.test, email:ops@one.test, IP Address:127.0.0.1"), std::string::npos);
    EXPECT_NE(t.find("1.10.10.1: \n                GUEST"), std::string::npos) << t;
    EXPECT_NE(t.find("1.20.10.1: \n                QA"), std::string::npos);

    // Names of the environment menu come from the environment when set.
    ProcessOptions o;
    o.program = BuiltProgram("tq-agent");
    o.args = {"-rnw"};
    o.cwd = work_;
    o.env = {{"TQ_ENVIRONMENTS", "alpha, beta"}, {"TQ_INTEGRATION_SERVICE", "Acme Hub"}};
    o.stdinText = lines({"inter.key", "unit-pass", "inter.crt", "9", renewed, "USER", "DEV", "beta", first + ".cer"});
    RunResult custom = RunProcess(o, std::chrono::seconds(60));
    EXPECT_NE(custom.out.find("Available environments are - \"alpha\", \"beta\""), std::string::npos) << custom.out;
    EXPECT_NE(custom.out.find("UUID for Acme Hub integration"), std::string::npos);
    EXPECT_EQ(custom.status, 1);  // re_<serial>.cer is taken
    EXPECT_NE(custom.out.find("the file \"" + file + "\" already exists."), std::string::npos) << custom.out;
}

TEST_F(CertCommands, InteractiveDecryptOpensWhatEncryptMade) {
    const Pki& pki = TestPki();
    RunResult enc = agentArgs({"-enc", "-pbk", pki.b64("agent.crt"), "-pks", pki.b64("agent.key")}, "unit-pass\n");
    ASSERT_EQ(enc.status, 0) << enc.out;
    std::string oneShot = enc.out.substr(0, enc.out.find_last_not_of('\n') + 1);
    oneShot = oneShot.substr(oneShot.rfind('\n') + 1);
    RunResult dec = agentArgs({"-dec", "-pbk", pki.b64("agent.crt"), "-pks", pki.b64("agent.key")},
                              lines({"agent.crt", "agent.key", oneShot}));
    ASSERT_EQ(dec.status, 0) << dec.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dec.out, m, std::regex(" - Here is your descrypted string: ([A-Za-z0-9+/=]+)\\]")))
        << dec.out;
    std::ofstream(path("plain.b64")) << m[1].str();
    std::string plain = sh("base64 -d " + path("plain.b64")).out;
    EXPECT_EQ(plain.size(), 165u);
    EXPECT_EQ(plain.substr(0, 37), pki.file("agent.id") + ".");
}

// Serial numbers name files. One from a request, an answer or a renewed
// certificate that would leave the working directory (or name no file) ends
// the command with status 1, and nothing is written anywhere.
TEST_F(CertCommands, SerialsThatWouldLeaveTheWorkingDirectoryAreRefused) {
    const std::string inner = path("inner");
    fs::create_directories(inner);
    ASSERT_EQ(ossl("req -new -key root.key -passin pass:unit-pass -subj '/CN=climber/serialNumber=..\\/escape' "
                   "-out inner/climb.csr").status,
              0);
    const std::string refused = "\" cannot name a file in the working directory: ";
    struct Case {
        const char* flag;
        std::vector<std::string> answers;
        std::string message;
    } cases[] = {
        {"-sgn", {"../root.key", "unit-pass", "30", kSerial, "ADMIN", "DEV", "climb.csr", "y"},
         "the serial number \"../escape" + refused + "it holds \"/\"."},
        {"-sgn", {"../inter.key", "unit-pass", "30", "../answered", "ADMIN", "DEV", "climb.csr", "n", "../inter.crt"},
         "the serial number \"../answered" + refused + "it holds \"/\"."},
        {"-rnw", {"../inter.key", "unit-pass", "../inter.crt", "30", "", "ADMIN", "DEV", "../agent.crt"},
         "the serial number \"" + refused + "it is empty."},
        {"-gen", {"agent.one", "DE", "Berlin", "Mitte", "10115", "1 Main Street", "TQ Org", "Ops", "agent.one.test",
                  "ops@one.test", "../../escape-gen"},
         "the serial number \"../../escape-gen" + refused + "it holds \"/\"."},
        {"-gen", {"a", "DE", "B", "M", "1", "S", "O", "U", "d.test", "o@d.test", ""},
         "the serial number \"" + refused + "it is empty."},
        {"-gen", {"a", "DE", "B", "M", "1", "S", "O", "U", "d.test", "o@d.test", "bad\x01serial"},
         "the serial number \"bad\\x01serial" + refused + "it holds a NUL or control character."},
    };
    for (const auto& c : cases) {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = {c.flag};
        o.cwd = inner;
        o.stdinText = lines(c.answers);
        RunResult r = RunProcess(o, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.message << "\n" << r.out;
        // The request command refuses the serial before its next question.
        EXPECT_EQ(r.out.find("Specify the encryption of the request"), std::string::npos) << r.out;
    }
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(inner), {}), std::vector<fs::path>{inner + "/climb.csr"});
    for (const char* name : {"escape.cer", "answered.cer", "re_.cer", ".csr", ".key"})
        EXPECT_FALSE(fs::exists(path(name))) << name;
    EXPECT_FALSE(fs::exists(fs::path(work_).parent_path() / "escape-gen.csr"));
    EXPECT_FALSE(fs::exists(fs::path(work_).parent_path() / "escape-gen.key"));
}

// Paths typed at the prompts: absolute as typed, "~/" below the home
// folder, anything else below the working directory; a non-number for the
// days is asked again.
TEST_F(CertCommands, PromptPathsAndDaysAnswers) {
    makeRequest(kSerial);
    const std::string home = path("home"), id = "77777777-2222-4333-8444-555555555555";
    fs::create_directories(home + "/keys");
    fs::copy_file(path("inter.key"), home + "/keys/inter.key");
    RunResult r = agent("-sgn",
                        lines({"~/keys/inter.key", "unit-pass", "soon", "1.5", "30", id, "USER", "DEV",
                               path(std::string(kSerial) + ".csr"), "n", "inter.crt"}),
                        {{"HOME", home}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "Unavailable option. Please try it again."), 2u) << r.out;
    EXPECT_EQ(ossl("verify -CAfile root.crt -untrusted inter.crt " + id + ".cer").status, 0);

    // A folder where a file is wanted, and a file without end.
    struct Case {
        std::vector<std::string> answers;
        std::string message;
    } cases[] = {
        {{"~", "unit-pass", "30", id, "USER", "DEV", std::string(kSerial) + ".csr", "n", "inter.crt"},
         "\"" + home + "\" is a directory, not a file."},
        {{"inter.key", "unit-pass", "30", id, "USER", "DEV", "/dev/zero", "n", "inter.crt"},
         "\"/dev/zero\" is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        RunResult f = agent("-sgn", lines(c.answers), {{"HOME", home}});
        EXPECT_EQ(f.status, 1) << f.out;
        EXPECT_NE(f.out.find(c.message), std::string::npos) << f.out;
    }
}

// Signing and renewing need the trusted root: without one, renewing asks
// nothing and signing stops before the signer's certificate; self-signing
// works and makes a new root, a file holding that certificate alone.
TEST_F(CertCommands, WithoutATrustedRootOnlyANewRootIsMade) {
    const std::vector<std::pair<std::string, std::string>> noRoot{{"TQ_ROOT_CERT_FILE", "/dev/null"}};
    RunResult renew = agent("-rnw", lines({"inter.key", "unit-pass"}), noRoot);
    EXPECT_EQ(renew.status, 1) << renew.out;
    EXPECT_NE(renew.out.find("failed to parse root certificate: no trusted root is configured"), std::string::npos)
        << renew.out;
    EXPECT_EQ(renew.out.find(" - Specify"), std::string::npos) << renew.out;

    makeRequest(kSerial);
    const std::string csr = std::string(kSerial) + ".csr";
    RunResult bySigner =
        agent("-sgn", lines({"inter.key", "unit-pass", "30", kSerial, "ADMIN", "DEV", csr, "n", "inter.crt"}), noRoot);
    EXPECT_EQ(bySigner.status, 1) << bySigner.out;
    EXPECT_NE(bySigner.out.find("failed to parse root certificate: no trusted root is configured"), std::string::npos)
        << bySigner.out;
    EXPECT_EQ(bySigner.out.find("signer's x509 certificate"), std::string::npos) << bySigner.out;
    EXPECT_FALSE(fs::exists(path(std::string(kSerial) + ".cer")));

    RunResult self = agent(
        "-sgn", lines({std::string(kSerial) + ".key", "request-pass", "30", "x", "ADMIN", "DEV", csr, "y"}), noRoot);
    ASSERT_EQ(self.status, 0) << self.out;
    EXPECT_NE(self.out.find("The signing process is now completed."), std::string::npos);
    const std::string root = std::string(kSerial) + ".cer";
    EXPECT_EQ(count(ReadFile(path(root)), "-----BEGIN CERTIFICATE-----"), 1u);
    EXPECT_EQ(ossl("verify -CAfile " + root + " " + root).status, 0);

    // A root given but unusable still ends the command before the questions.
    std::ofstream(path("broken.crt")) << "no certificate here\n";
    RunResult broken = agent("-sgn", lines({"inter.key"}), {{"TQ_ROOT_CERT_FILE", path("broken.crt")}});
    EXPECT_EQ(broken.status, 1) << broken.out;
    EXPECT_NE(broken.out.find("failed to parse root certificate"), std::string::npos) << broken.out;
    EXPECT_EQ(broken.out.find(" - Specify"), std::string::npos) << broken.out;
}

// Keys in the forms the openssl command writes by default: encrypted
// PKCS#8 signs and loads; an unencrypted key is refused at once, with the
// command that encrypts it.
TEST_F(CertCommands, KeysInThePkcs8FormsOfTheOpensslCommand) {
    makeRequest(kSerial);
    ASSERT_EQ(ossl("pkcs8 -topk8 -v2 aes-256-cbc -passin pass:unit-pass -passout pass:unit-pass -in root.key "
                   "-out root8.key").status,
              0);
    ASSERT_NE(ReadFile(path("root8.key")).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    const std::string id = "88888888-2222-4333-8444-555555555555";
    RunResult r = sign("root8.key", id, false, "root.crt");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ossl("verify -CAfile root.crt " + id + ".cer").status, 0);

    ASSERT_EQ(ossl("req -newkey rsa:2048 -passout pass:pk8-pass -keyout req8.key -subj /CN=k -out req8.csr").status, 0);
    ASSERT_EQ(ossl("genrsa -out plain.key 2048").status, 0);
    const std::string home = path("home");
    fs::create_directories(home);
    ProcessOptions o;
    o.program = BuiltProgram("tq-agent");
    o.cwd = work_;
    o.env = {{"HOME", home}};
    o.args = {"-pvd", "-pks", sh("base64 -w0 " + path("req8.key")).out};
    o.stdinText = "pk8-pass\n";
    RunResult pvd = RunProcess(o, std::chrono::seconds(60));
    ASSERT_EQ(pvd.status, 0) << pvd.out;
    std::string modulus = ossl("rsa -noout -modulus -passin pass:pk8-pass -in req8.key").out;
    std::ofstream(path("printed.key")) << pvd.out.substr(pvd.out.find("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_EQ(ossl("rsa -noout -modulus -in printed.key").out, modulus);

    o.args = {"-pvd", "-pks", sh("base64 -w0 " + path("plain.key")).out};
    o.stdinText = "";
    RunResult plain = RunProcess(o, std::chrono::seconds(60));
    EXPECT_EQ(plain.status, 1) << plain.out;
    EXPECT_NE(plain.out.find("The key is not encrypted; encrypt it with a passphrase: openssl pkcs8 -topk8 -v2 "
                             "aes-256-cbc -in <key file> -out <new key file>"),
              std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find("Specify the passphrase"), std::string::npos) << plain.out;
}

// The request through a pseudo-terminal: every answer but the passphrase
// comes back as typed.
TEST_F(CertCommands, PassphrasesAtATerminalAreNotEchoed) {
    std::ofstream(path("typist.py")) << R"(import os, pty, select, sys, time
answers = [a for a in sys.argv[1].split("\n")]
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
out, sent, deadline = b"", 0, time.time() + 60
while time.time() < deadline:
    ready, _, _ = select.select([fd], [], [], 1)
    if not ready:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    while sent < len(answers) and out.count(b"[ - ") > sent:
        os.write(fd, answers[sent].encode() + b"\n")
        sent += 1
_, st = os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(st))
)";
    auto answers = requestAnswers(kSerial, "SHA256WithRSA");
    answers.erase(answers.begin() + 11);  // the wrong answers would take no prompt of their own
    answers.erase(answers.begin() + 12);
    answers.back() = "tty-secret-17";
    answers.push_back("n");
    std::string joined;
    for (const auto& a : answers) joined += (joined.empty() ? "" : "\n") + a;
    ShellResult r = sh("cd " + work_ + " && setsid /usr/bin/python3 typist.py '" + joined + "' " + BuiltProgram("tq-agent") +
                 " -gen </dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("tty-secret-17"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ops@one.test\r\n"), std::string::npos) << r.out;  // ordinary answers echo
    EXPECT_EQ(ossl("rsa -check -noout -passin pass:tty-secret-17 -in " + std::string(kSerial) + ".key").status, 0);

    // The signer's passphrase is not echoed either.
    std::string signAnswers = "inter.key\nunit-pass\n7\n" + std::string("66666666-2222-4333-8444-555555555555") +
                              "\nUSER\nDEV\n" + kSerial + ".csr\nn\ninter.crt";
    ShellResult s = sh("cd " + work_ + " && setsid /usr/bin/python3 typist.py '" + signAnswers + "' " +
                 BuiltProgram("tq-agent") + " -sgn </dev/null");
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(s.out.find("unit-pass"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("inter.key\r\n"), std::string::npos) << s.out;
}

// A stub issuer and proxy on loopback: answers every request with the
// status and body it was started with and records request lines and bodies.
constexpr const char* kStub = R"(import http.server, sys, threading
status, body, log = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(log, "a") as f:
            f.write(self.requestline + "\n" + self.headers.get("Content-Type", "") + "\n" + data.decode() + "\n")
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
threading.Timer(120, s.shutdown).start()
s.serve_forever()
)";

class Stub {
public:
    Stub(const std::string& dir, int status, const std::string& body)
        : log_(dir + "/stub-" + std::to_string(++made()) + ".log") {
        std::ofstream(dir + "/stub.py") << kStub;
        ProcessOptions o;
        o.program = "/usr/bin/python3";
        o.args = {dir + "/stub.py", std::to_string(status), body, log_};
        proc_ = std::make_unique<Process>(o);
        std::regex port("^([0-9]+)\n");
        for (int i = 0; i < 100 && port_.empty(); ++i) {
            proc_->WaitForOutput("\n", std::chrono::milliseconds(100));
            std::smatch m;
            std::string out = proc_->Stdout();
            if (std::regex_search(out, m, port)) port_ = m[1];
        }
    }
    std::string Url() const { return "http://127.0.0.1:" + port_; }
    std::string Log() const { return ReadFile(log_); }

private:
    static int& made() {
        static int n = 0;
        return n;
    }
    std::string log_, port_;
    std::unique_ptr<Process> proc_;
};

TEST_F(CertCommands, SubmissionIsAcknowledgedByTheServiceIssuer) {
    ServiceProcess service;
    auto answers = requestAnswers(kSerial);
    for (const char* a : {"y", "n"}) answers.push_back(a);
    RunResult r = agent("-gen", lines(answers), {{"TQ_CA_URL", service.Url()}});
    ASSERT_EQ(r.status, 0) << r.out << service.Output();
    EXPECT_NE(r.out.find("Congratulations! your CSR has been acknowledged by the issuer CA"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Here is the response\n map\\[commonName:agent.one id:[0-9a-f]{24} "
                                                    "status:received\\] \nPlease be advised")))
        << r.out;
    EXPECT_NE(service.Output().find("recorded for agent.one"), std::string::npos) << service.Output();
    EXPECT_EQ(service.Output().find("request-pass"), std::string::npos);
    // The key the issued certificate will need stays here, and the line says where.
    EXPECT_NE(r.out.find("[Both files are in the folder \"" + fs::canonical(work_).string() +
                         "\". Keep the private key \"" + kSerial + ".key\": the certificate issued for this "
                         "request works only with it.]"),
              std::string::npos)
        << r.out;
    EXPECT_LT(r.out.find("Private Key file"), r.out.find("Congratulations"));
    EXPECT_EQ(ossl("req -verify -noout -in " + std::string(kSerial) + ".csr").status, 0);
    EXPECT_EQ(ossl("rsa -check -noout -passin pass:request-pass -in " + std::string(kSerial) + ".key").status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path(std::string(kSerial) + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CertCommands, FailedSubmissionsAskToSendAgain) {
    struct Case {
        int status;
        std::string body, logged;
    } cases[] = {{500, "{\"error\":\"down\"}", "CSR sent unsuccessfully. status: 500"},
                 {200, "<html>busy</html>", "CSR sent unsuccessfully. err:"},
                 {200, "[1,2]", "CSR sent unsuccessfully. err: the answer is not a JSON object"}};
    int made = 0;
    for (const auto& c : cases) {
        Stub stub(work_, c.status, c.body);
        const std::string serial = "00000000-0000-4000-8000-00000000000" + std::to_string(++made);
        auto answers = requestAnswers(serial);
        for (const char* a : {"yes", "n", "Y", "n", "n"}) answers.push_back(a);
        RunResult r = agent("-gen", lines(answers), {{"TQ_CA_URL", stub.Url()}});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(count(r.out, "submission failed. re-sending the CSR? (y/yes)"), 2u) << r.out;
        EXPECT_EQ(count(r.out, c.logged), 2u) << r.out;
        EXPECT_EQ(r.out.find("Congratulations"), std::string::npos);
        EXPECT_EQ(count(stub.Log(), "POST /v1/certs HTTP/1.1"), 2u) << stub.Log();
        // Made once, before the first sending, and kept for a later one.
        EXPECT_EQ(count(r.out, "Private Key file \"" + serial + ".key\" generated."), 1u) << r.out;
        EXPECT_EQ(ossl("rsa -check -noout -passin pass:request-pass -in " + serial + ".key").status, 0);
    }
}

TEST_F(CertCommands, SubmissionGoesThroughTheProxy) {
    Stub proxy(work_, 200, "{\"status\":\"queued\",\"n\":2}");
    auto answers = requestAnswers(kSerial);
    for (const std::string& a : {std::string("y"), std::string("y"), proxy.Url()}) answers.push_back(a);
    // The issuer's own address is never dialled: only the proxy answers.
    RunResult r = agent("-gen", lines(answers), {{"TQ_CA_URL", "http://127.0.0.1:9/ca"}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Here is the response\n map[n:2 status:queued] \nPlease"), std::string::npos) << r.out;
    const std::string seen = proxy.Log();
    EXPECT_NE(seen.find("POST http://127.0.0.1:9/ca/v1/certs HTTP/1.1\napplication/json\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("{\"commonName\":\"agent.one\",\"country\":\"DE\",\"dnsName\":\"agent.one.test\","
                        "\"emailAddress\":\"ops@one.test\",\"locality\":\"Mitte\",\"organization\":\"TQ Org\","
                        "\"organizationalUnit\":\"Ops\",\"passphrase\":\"\",\"postalCode\":\"10115\","
                        "\"privateKey\":\"\",\"province\":\"Berlin\",\"signatureAlgorithm\":\"SHA384WithRSA\","
                        "\"size\":\"2048\",\"streetAddress\":\"1 Main Street\"}"),
              std::string::npos)
        << seen;
}

}  // namespace
}  // namespace tq::test
