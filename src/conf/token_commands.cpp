// Placeholder until the certificate and token commands are built.
#include "conf/token_commands.h"

#include <stdexcept>

namespace tq::conf {
namespace {
[[noreturn]] void notBuilt(const char* flag) {
    throw std::runtime_error(std::string(flag) + " is not available in this build.");
}
}  // namespace
void CmdVerifyCert(const SettingsMap&) { notBuilt("-vfy"); }
void CmdPrintDecryptedKey(const SettingsMap&) { notBuilt("-pvd"); }
void CmdGenSignature(const SettingsMap&) { notBuilt("-gsg"); }
void CmdVerifySignature(const SettingsMap&) { notBuilt("-vsg"); }
void CmdEncrypt(const SettingsMap&) { notBuilt("-enc"); }
void CmdDecrypt(const SettingsMap&) { notBuilt("-dec"); }
}  // namespace tq::conf
