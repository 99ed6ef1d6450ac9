// The request command: fifteen prompts, then the local key and request
// files, and the submission to the issuer when asked for.
#include "conf/cert_commands.h"
#include "conf/cert_commands_prompts.h"
#include "conf/cert_commands_submit.h"
#include "util/cert_make.h"

namespace tq::conf {

void Request(const std::string& version) {
    RunCertCommand("Request", [&] {
        util::CertReqInfo i;
        i.CommonName = Ask(" - Describe the Common Name of the certificate request. E.g. \"agent.example.com\"");
        i.Country = Ask(" - Your Country. E.g. \"DE\"");
        i.Province = Ask(" - Your State/Province. E.g. \"Berlin\"");
        i.Locality = Ask(" - Your Locality/City. E.g. \"Berlin\"");
        i.PostalCode = Ask(" - Your Zip/PostalCode. E.g. \"10115\"");
        i.StreetAddress = Ask(" - Your Street Address. E.g. \"1 Example Street\"");
        i.Organization = Ask(" - The organization. E.g. \"Example Ltd\"");
        i.OrganizationalUnit = Ask(" - The organizational unit. E.g. \"Operations\"");
        i.DNSName = Ask(" - Specify the DNS name of the cert. E.g. \"agent.example.com\". Attention: Any TLS usage "
                        "will conform to/validate this name.");
        i.EmailAddress = Ask(" - Specify the email address associates with the cert. E.g. \"ops@example.com\"");
        i.SerialNumber = Ask(" - Specify the Serial Number associates with the cert. E.g. \"" + util::NewUUID() +
                             "\". This serial number serves only as reference for signing purpose, and may be "
                             "replaced by the cert issuer.");
        util::FreeRequestFiles(i.SerialNumber);  // a serial that cannot name the files fails before more questions
        i.SignatureAlgorithm = AskMenu(
            " - Specify the encryption of the request. Available algorithms- \"SHA256WithRSA\", \"SHA384WithRSA\", "
            "\"SHA512WithRSA\"",
            AlgorithmOptions());
        i.Size = AskMenu(" - Specify the size of the key. Available algorithms- \"2048\", \"3072\"", KeySizeOptions());
        const std::string passphrase = AskSecret(" - Specify the passphrase for your private key");
        const bool submit = AskYes(
            " - Would you like the agent to submit your CSR to the issuer now? If y/yes, please ensure you're "
            "connected to internet (y/yes)");
        // The key and the request are kept either way: the certificate the
        // issuer sends later is of use only with this key.
        util::GenerateCSR(passphrase, i);
        if (submit) SubmissionLoop(i, version);
    });
}

}  // namespace tq::conf
