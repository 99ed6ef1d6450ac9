// The token commands of the real tq-agent, checked against the openssl
// command as an independent peer. HOME is a fresh folder per test so the
// passphrase cache is isolated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/shell.h"
#include "support/files.h"

namespace {

using tq::test::ReadFile;

namespace fs = std::filesystem;
using tq::test::Shell;
using tq::test::ShellResult;

class TokenCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tq-e2e-pki-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(Shell(std::string(TQ_SOURCE_DIR) + "/scripts/testpki.sh " + dir_ + " e2e-pass >/dev/null 2>&1").status, 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override {
        home_ = dir_ + "/home-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    std::string pki(const std::string& name) const { return dir_ + "/" + name; }
    std::string b64(const std::string& name) const { return ReadFile(pki(name + ".b64")); }
    // tq-agent with the test root and HOME, standard input from `input`.
    ShellResult agent(const std::string& args, const std::string& input = "") const {
        std::string in = pki("stdin.txt");
        std::ofstream(in) << input;
        return Shell("HOME=" + home_ + " TQ_ROOT_CERT_FILE=" + pki("root.crt") + " " + TQ_TEST_BIN_DIR +
                  "/tq-agent " + args + " <" + in + " 2>&1");
    }
    std::string keyArgs(const std::string& crt = "agent.crt", const std::string& key = "agent.key") const {
        return "-pbk " + b64(crt) + " -pks " + b64(key);
    }
    static std::string lastLine(const std::string& out) {
        std::string s = out;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
    }
    static inline std::string dir_;
    std::string home_;
};

TEST_F(TokenCommands, PassphraseTypedThenCached) {
    ShellResult typed = agent("-enc " + keyArgs(), "  e2e-pass  \n");
    ASSERT_EQ(typed.status, 0) << typed.out;
    EXPECT_NE(typed.out.find("Specify the passphrase for this private key"), std::string::npos);
    EXPECT_EQ(ReadFile(home_ + "/.tq/client_secret"), "  e2e-pass  ");
    ShellResult cached = agent("-enc " + keyArgs());
    ASSERT_EQ(cached.status, 0) << cached.out;
    EXPECT_EQ(cached.out.find("Specify the passphrase"), std::string::npos);

    fs::remove(home_ + "/.tq/client_secret");
    ShellResult wrong = agent("-enc " + keyArgs(), "a\nb\nc\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("faild in passphrase decryption."), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ + "/.tq/client_secret"));
}

// On a terminal the passphrase is read with echo off.
TEST_F(TokenCommands, PassphraseAtATerminalIsNotEchoed) {
    std::ofstream(pki("typist.py")) << R"(import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out, sent, deadline, late = b"", False, time.time() + 20, False
while True:
    ready, _, _ = select.select([fd], [], [], max(0, deadline - time.time()))
    if not ready:
        late = True
        break
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if not sent and b'"return" key.' in out:
        os.write(fd, b"e2e-pass\n")
        sent = True
if late:
    os.kill(pid, 9)
_, st = os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(st))
)";
    ShellResult r = Shell("HOME=" + home_ + " TQ_ROOT_CERT_FILE=" + pki("root.crt") + " setsid /usr/bin/python3 " +
                   pki("typist.py") + " " + TQ_TEST_BIN_DIR + "/tq-agent -enc " + keyArgs() + " </dev/null 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("e2e-pass"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(home_ + "/.tq/client_secret"), "e2e-pass");
}

TEST_F(TokenCommands, OneShotDecryptsWithOpensslOaep) {
    ShellResult enc = agent("-enc " + keyArgs(), "e2e-pass\n");
    ASSERT_EQ(enc.status, 0) << enc.out;
    std::ofstream(pki("oneshot.b64")) << lastLine(enc.out);
    ShellResult plain = Shell("base64 -d " + pki("oneshot.b64") + " | openssl pkeyutl -decrypt -inkey " + pki("agent.key") +
                   " -passin pass:e2e-pass -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256"
                   " -pkeyopt rsa_mgf1_md:sha256 -pkeyopt rsa_oaep_label:6b6f6c6962");
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.size(), 165u);
    EXPECT_EQ(plain.out.substr(0, 37), ReadFile(pki("agent.id")) + ".");
}

TEST_F(TokenCommands, BearerTokenSignatureVerifiesWithOpenssl) {
    ShellResult enc = agent("-enc " + keyArgs(), "e2e-pass\n");
    ASSERT_EQ(enc.status, 0) << enc.out;
    ShellResult dec = agent("-dec " + keyArgs() + " -dat " + lastLine(enc.out));
    ASSERT_EQ(dec.status, 0) << dec.out;
    std::string bearer = lastLine(dec.out);
    size_t dot = bearer.find('.');
    ASSERT_NE(dot, std::string::npos);
    std::ofstream(pki("sig.b64")) << bearer.substr(0, dot);
    std::ofstream(pki("msg.b64")) << bearer.substr(dot + 1);
    ShellResult check = Shell("base64 -d " + pki("sig.b64") + " >" + pki("sig.bin") + " && base64 -d " + pki("msg.b64") + " >" +
                   pki("msg.bin") + " && openssl x509 -in " + pki("agent.crt") + " -pubkey -noout >" + pki("pub.pem") +
                   " && openssl dgst -sha256 -verify " + pki("pub.pem") + " -signature " + pki("sig.bin") + " " +
                   pki("msg.bin"));
    EXPECT_EQ(check.status, 0) << check.out;

    ShellResult valid = agent("-vsg -smp -pbk " + b64("agent.crt") + " -osg " + bearer.substr(dot + 1) + " -dat " +
                      bearer.substr(0, dot));
    EXPECT_EQ(valid.status, 0);
    EXPECT_EQ(valid.out, ReadFile(pki("agent.id")));
    ShellResult forged = agent("-vsg -pbk " + b64("agent.crt") + " -osg " + bearer.substr(dot + 1) + " -dat AAAA");
    EXPECT_EQ(forged.status, 1);
    EXPECT_NE(forged.out.find("signature failed the verification."), std::string::npos);
}

TEST_F(TokenCommands, VerifyAgreesWithOpenssl) {
    struct Case {
        const char* file;
        bool opensslAccepts, agentAccepts;
    } cases[] = {
        {"agent.crt", true, true},
        {"agent2_chain.crt", true, true},
        {"agent2_chain_extra.crt", true, true},
        {"expired.crt", false, false},
        {"clientonly.crt", false, false},
        {"agent2.crt", false, false},
        // openssl reads past the blank line; the agent wants nothing after the last block
        {"agent_blankline.crt", true, false},
    };
    for (const auto& c : cases) {
        ShellResult ossl = Shell("openssl verify -purpose sslserver -CAfile " + pki("root.crt") + " -untrusted " +
                      pki(c.file) + " " + pki(c.file) + " >/dev/null 2>&1");
        EXPECT_EQ(ossl.status == 0, c.opensslAccepts) << c.file;
        ShellResult ours = agent("-vfy -pbk " + b64(c.file));
        EXPECT_EQ(ours.status == 0, c.agentAccepts) << c.file << ": " << ours.out;
    }
    EXPECT_NE(agent("-vfy -pbk " + b64("agent_blankline.crt")).out.find("failed to parse PEM block containing the cert der."),
              std::string::npos);
}

TEST_F(TokenCommands, MissingInputsFailWithTheirMessage) {
    struct Case {
        std::string args, message;
    } cases[] = {
        {"-vfy", "The certificate is missing."},
        {"-gsg -pbk " + b64("agent.crt"), "private key (pks) is missing."},
        {"-vsg -pbk " + b64("agent.crt") + " -dat x", "missing the signed message."},
        {"-enc -pks " + b64("agent.key"), "missing publickey/cert."},
        {"-dec -pbk " + b64("agent.crt"), "missing private key -pks."},
        {"-pvd", "private key (pks) is missing."},
    };
    for (const auto& c : cases) {
        ShellResult r = agent(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

TEST_F(TokenCommands, PrintedKeyIsTheOpensslKey) {
    ShellResult r = agent("-pvd -pks " + b64("agent.key"), "e2e-pass\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ShellResult mod = Shell("openssl rsa -in " + pki("agent.key") + " -passin pass:e2e-pass -noout -modulus");
    std::string pem = r.out.substr(r.out.find("-----BEGIN RSA PRIVATE KEY-----"));
    pem = pem.substr(0, pem.find("-----END RSA PRIVATE KEY-----") + 29) + "\n";
    std::ofstream(pki("plain.key")) << pem;
    EXPECT_EQ(Shell("openssl rsa -in " + pki("plain.key") + " -noout -modulus").out, mod.out);
}

}  // namespace
