// The certificate and token one-shot commands. Called on the main thread.
#pragma once

#include "conf/settings_map.h"

namespace tq::conf {
// Each ends the process itself on success, or throws std::runtime_error with the exact failure text.
void CmdVerifyCert(const SettingsMap& m);        // -vfy
void CmdPrintDecryptedKey(const SettingsMap& m); // -pvd
void CmdGenSignature(const SettingsMap& m);      // -gsg
void CmdVerifySignature(const SettingsMap& m);   // -vsg
void CmdEncrypt(const SettingsMap& m);           // -enc
void CmdDecrypt(const SettingsMap& m);           // -dec
}  // namespace tq::conf
