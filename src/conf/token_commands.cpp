/*
 * Runs the one-shot certificate and signature commands. Each takes its required inputs from the
 * settings map first, loads them into a Cert, prints one result and ends the process through
 * util::Exit. Missing input is thrown as an exception before any key is loaded. In several
 * commands the "_sm" setting chooses bare output on standard output instead of a log line.
 */
#include "conf/token_commands.h"

#include <unistd.h>

#include <ctime>
#include <stdexcept>

#include "conf/cert_commands.h"
#include "util/cert.h"
#include "util/log.h"
#include "util/strings.h"

namespace tq::conf {
namespace {

using util::Cert;

// GetText gives empty text for an absent key, so a setting left out and one set to nothing fail
// alike, with the caller's message.
std::string required(const SettingsMap& m, const char* key, const char* missing) {
    std::string v = GetText(m, key);
    if (v.empty()) throw std::runtime_error(missing);
    return v;
}

// A write may take only part of the text, so the loop goes on from the count already written: 10
// bytes with 4 taken leaves 6 for the next round.
void writeOut(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

// An information line on the console only: it may carry a secret, so it
// never reaches the log file.
void consoleInfo(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    util::TQLogText(util::LoggerPrefix(util::LogKind::Info) + stamp + "[" + text + "]");
}

}  // namespace

void CmdVerifyCert(const SettingsMap& m) {
    std::string pbk = required(m, "_pb", "The certificate is missing.");
    Cert c;
    c.LoadPublicCrt(pbk);
    if (GetBool(m, "_sm"))
        writeOut(c.GetCertDetail().JSON());
    else
        util::InfoLog(" the certificate is valid and issued by", c.IssuerCommonName());
    util::Exit(0);
}

void CmdPrintDecryptedKey(const SettingsMap& m) {
    std::string pks = required(m, "_ps", "private key (pks) is missing.");
    Cert c;
    c.LoadPrivateKey(pks);
    consoleInfo(c.GetDecryptedPrivateKey());
    util::Exit(0);
}

void CmdGenSignature(const SettingsMap& m) {
    std::string pks = required(m, "_ps", "private key (pks) is missing.");
    std::string pbk = required(m, "_pb", "missing publickey/cert.");
    Cert c;
    c.LoadKeypair(pbk, pks);
    // "_da" is not required here: when it is absent, the empty string is what gets passed on for
    // signing.
    std::string sig = c.CreateSignatureByPvkStr(GetText(m, "_da"));
    if (GetBool(m, "_sm"))
        writeOut(sig);
    else
        util::InfoLog(sig);
    util::Exit(0);
}

void CmdVerifySignature(const SettingsMap& m) {
    std::string pbk = required(m, "_pb", "missing cert.");
    std::string message = required(m, "_od", "missing the signed message.");
    std::string signature = required(m, "_da", "missing the signature.");
    Cert c;
    c.LoadPublicCrt(pbk);
    // The age limit is handed to ValidateToken in minutes.
    int64_t minutes = util::ParseDecimalInt(GetText(m, "_ex"));
    std::string owner;
    // Whatever makes ValidateToken throw ends in the same fixed error line and exit status 1; the
    // particular cause goes to the debug log only.
    try {
        owner = c.ValidateToken(signature, message, minutes);
    } catch (const std::exception& e) {
        util::DbgLog(e.what());
        util::ErrLog("signature failed the verification.");
        util::Exit(1);
    }
    // In bare mode the output is the owner text ValidateToken returned, not a verdict; the exit
    // status tells success.
    if (GetBool(m, "_sm"))
        writeOut(owner);
    else
        util::InfoLog("The signature is valid and signed by the owner of the certificate.");
    util::Exit(0);
}

void CmdEncrypt(const SettingsMap& m) {
    std::string pbk = required(m, "_pb", "missing publickey/cert.");
    std::string pks = required(m, "_ps", "missing private key -pks.");
    Cert c;
    c.LoadKeypair(pbk, pks);
    writeOut(c.EncryptOneShotByBase64CertStr() + "\n");
    util::Exit(0);
}

// Prints a bearer token made of the signature of the decrypted message, a dot and the message
// itself. Signing uses the same key pair that decrypted the data, which is why both halves are
// required.
void CmdDecrypt(const SettingsMap& m) {
    std::string pbk = required(m, "_pb", "missing publickey/cert.");
    std::string pks = required(m, "_ps", "missing private key -pks.");
    Cert c;
    c.LoadKeypair(pbk, pks);
    std::string data = GetText(m, "_da");
    if (data.empty()) DecryptCmd();
    std::string message = c.DecryptOneShotByBase64PvkStr(data);
    // A bearer token over nothing would look valid to the caller.
    if (message.empty()) throw std::runtime_error("the encrypted string could not be decrypted.");
    writeOut(c.CreateSignatureByPvkStr(message) + "." + message + "\n");
    util::Exit(0);
}

}  // namespace tq::conf
