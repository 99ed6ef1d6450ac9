// The interactive certificate commands: request (-gen), sign (-sgn), renew
// (-rnw) and decrypt (-dec without -dat). Each reads its answers from
// standard input on the main thread, prints through the log functions and
// ends the process: status 0 when done, 1 after a failure (reported with
// PanicRecovery), the end of input at a prompt included.
#pragma once

#include <cstdint>
#include <string>

#include "util/ossl.h"

namespace tq::conf {

// `version` is the agent's version text; the issuer's path derives from it.
[[noreturn]] void Request(const std::string& version);
[[noreturn]] void Sign();
[[noreturn]] void Renew();
[[noreturn]] void DecryptCmd();

// The steps behind Sign and Renew: read the named files (paths as typed at a
// prompt, see PromptPath), check the signer against the trusted root,
// decrypt the key and issue; each throws with the failure's text.
util::X509Ptr CSRSelfSigning(const std::string& csrFile, const std::string& keyFile, const std::string& passphrase,
                             int64_t days);
util::X509Ptr CSRSigning(const std::string& serial, const std::string& csrFile, const std::string& keyFile,
                         const std::string& passphrase, const std::string& signerFile, const std::string& env,
                         const std::string& role, int64_t days);
util::X509Ptr CRTRenewing(const std::string& serial, const std::string& certFile, const std::string& keyFile,
                          const std::string& passphrase, const std::string& signerFile, const std::string& env,
                          const std::string& role, int64_t days);

}  // namespace tq::conf
