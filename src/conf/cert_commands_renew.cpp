// The renew command: an issued certificate made again with a new serial,
// role, environment and validity, keeping its key and names.
#include "conf/cert_commands.h"
#include "conf/cert_commands_files.h"
#include "conf/cert_commands_prompts.h"
#include "util/build_settings.h"
#include "util/cert.h"
#include "util/cert_make.h"
#include "util/log.h"

namespace tq::conf {

// Loads the three files before the one signing call; an exception from any step stops the rest
// and, under Renew, reaches RunCertCommand. The smart pointers own the parsed objects until the
// function returns, so the raw pointers passed on stay valid for the whole call.
util::X509Ptr CRTRenewing(const std::string& serial, const std::string& certFile, const std::string& keyFile,
                          const std::string& passphrase, const std::string& signerFile, const std::string& env,
                          const std::string& role, int64_t days) {
    util::X509Ptr toRenew = util::Cert::ParseCRT(ReadText(certFile));
    util::X509Ptr signer = util::Cert::AgentCertVerify(ReadText(signerFile));
    util::PKeyPtr key = util::parsePvtKey(ReadText(keyFile), passphrase);
    // Signer and old certificate are passed as the same pointer type, so swapping them would still
    // compile; the signer comes first. The same care applies to env and role, both strings.
    return util::RenewSignedCert(key.get(), signer.get(), toRenew.get(), {serial, env, role, days});
}

void Renew() {
    RunCertCommand("Renew", [] {
        util::CheckTrustedRoot();  // nothing to ask for when nothing can be signed
        // Answers that name files are only collected here; CRTRenewing opens them, so a wrong path
        // shows up after the last question.
        const std::string keyFile = Ask(" - Specify the directory of the signer's private key.");
        const std::string passphrase = AskSecret(" - Specify the passphrase for this private key.");
        const std::string signerFile = Ask(" - Specify the x509 certificate directory for the signer.");
        const int64_t days = AskDays(
            " - Specify number of days towards the certificate's expiration beginning today. E.g. 1 = 1x day)");
        const std::string serial = Ask(" - Specify the Serial Number (Deverloper's UUID for " +
                                       util::IntegrationServiceName() +
                                       " integration) assigned to this renewal certificate.");
        const std::string role = AskMenu(RoleMenuPrompt(), RoleOptions());
        const std::string env = AskMenu(
            " - Specify usage scope to this certificate. Available environments are - " + QuotedEnvironments(),
            util::EnvironmentNames());
        const std::string certFile = Ask(" - Specify the directory of the x509 certificate pending for the renewal.");
        // env goes before role, the reverse of the order in which they were asked.
        CRTRenewing(serial, certFile, keyFile, passphrase, signerFile, env, role, days);
        util::InfoLog("The renewal process is now completed.");
    });
}

}  // namespace tq::conf
