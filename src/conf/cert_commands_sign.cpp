// The sign command: a request signed by a signer verified against the
// trusted root, or self-signed with the key that made it.
#include "conf/cert_commands.h"
#include "conf/cert_commands_files.h"
#include "conf/cert_commands_prompts.h"
#include "util/build_settings.h"
#include "util/cert.h"
#include "util/cert_make.h"
#include "util/log.h"

namespace tq::conf {

// Needs no signer certificate: the key and the request are enough. The serial, role and
// environment that Sign has collected by then have no parameter here and take no part.
util::X509Ptr CSRSelfSigning(const std::string& csrFile, const std::string& keyFile, const std::string& passphrase,
                             int64_t days) {
    util::X509ReqPtr req = util::Cert::ParseCSR(ReadText(csrFile));
    util::PKeyPtr key = util::parsePvtKey(ReadText(keyFile), passphrase);
    return util::CreateSelfSignedCert(key.get(), req.get(), days);
}

// Signs for a separate signer, whose certificate has to get through AgentCertVerify before the key
// file is read; a throw there means the passphrase is never used.
util::X509Ptr CSRSigning(const std::string& serial, const std::string& csrFile, const std::string& keyFile,
                         const std::string& passphrase, const std::string& signerFile, const std::string& env,
                         const std::string& role, int64_t days) {
    util::X509ReqPtr req = util::Cert::ParseCSR(ReadText(csrFile));
    util::X509Ptr signer = util::Cert::AgentCertVerify(ReadText(signerFile));
    util::PKeyPtr key = util::parsePvtKey(ReadText(keyFile), passphrase);
    // The braces fill the settings by position: serial, env, role, days. The first three are
    // strings, so a changed order would compile and put values in the wrong fields.
    return util::CreateSignedCert(key.get(), req.get(), signer.get(), {serial, env, role, days});
}

void Sign() {
    RunCertCommand("Sign", [] {
        // A root that is given but unusable ends the command before the
        // questions; with none given only self-signing (a new root) can work.
        if (util::TrustedRootConfigured()) util::CheckTrustedRoot();
        // This one key serves both branches below: it is handed to CSRSelfSigning or, together
        // with the signer's certificate, to CSRSigning.
        const std::string keyFile = Ask(" - Specify the directory of the signer's private key.");
        const std::string passphrase = AskSecret(" - Specify the passphrase for this private key.");
        const int64_t days = AskDays(" - Specify number of days towards expiration. E.g. 1 = 1x day)");
        const std::string serial = Ask(
            " - Specify the Serial Number (UUID for the CA integration) assigned to this CSR for its usage appliction.");
        const std::string role = AskMenu(RoleMenuPrompt(), RoleOptions());
        const std::string env = AskMenu(
            " - Specify a usage scope to this certificate. Available scopes are - " + QuotedEnvironments(),
            util::EnvironmentNames());
        const std::string csrFile = Ask(" - Specify the directory for the signee's CSR file");
        // Any answer but y or yes, an empty line included, takes the signer branch.
        if (AskYes(" - Is this a self-signed certificate (y/yes for self-signing)")) {
            CSRSelfSigning(csrFile, keyFile, passphrase, days);
        } else {
            // The check at the start is skipped when no root is configured, so it has to be made
            // here before a signer is asked for; with a configured root it runs a second time.
            util::CheckTrustedRoot();
            const std::string signerFile = Ask(" - Specify the directory for the signer's x509 certificate");
            CSRSigning(serial, csrFile, keyFile, passphrase, signerFile, env, role, days);
        }
        util::InfoLog("The signing process is now completed.");
    });
}

}  // namespace tq::conf
