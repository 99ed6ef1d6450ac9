// The interactive decryption: a one-shot string opened with a certificate
// and key read from files.
#include "conf/cert_commands.h"
#include "conf/cert_commands_files.h"
#include "conf/cert_commands_prompts.h"
#include "util/base64.h"
#include "util/cert.h"
#include "util/log.h"

namespace tq::conf {

// The key pair is loaded before the data is asked for, so a file that cannot be read ends the
// command before that prompt.
void DecryptCmd() {
    RunCertCommand("DecryptCmd", [] {
        const std::string certFile = Ask(" - Specify the path to the certificate for this decryption.");
        const std::string keyFile = Ask(" - Specify the path to the private pem key for this decryption.");
        util::Cert c;
        // LoadKeypair is given base64 text, so the raw contents of both files are encoded first.
        c.LoadKeypair(util::Base64Encode(ReadText(certFile)), util::Base64Encode(ReadText(keyFile)));
        const std::string data = Ask(" - Specify the data to be decrypted.");
        const std::string plain = c.Decrypt(util::Base64Decode(data));
        // The result is printed as base64, not as plain text, so whoever runs the command has to
        // decode it to read it.
        util::InfoLog(" - Here is your descrypted string:", util::Base64Encode(plain));
    });
}

}  // namespace tq::conf
