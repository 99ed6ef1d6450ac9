// PEM block decoding that walks text the way the agent's peers do: text
// before a block is skipped, the rest after the END line is handed back.
// Pure functions, any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tq::util {

struct PemBlock {
    std::string Type;
    std::map<std::string, std::string> Headers;  // e.g. "Proc-Type", "DEK-Info"
    std::string Bytes;                           // decoded contents
};

// The first block of `data`, and in `rest` what follows its END line and
// line ending; nullopt (rest = data) when no well-formed block is found.
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view& rest);

// Legacy PEM encryption ("Proc-Type: 4,ENCRYPTED" + DEK-Info).
bool IsEncryptedPemBlock(const PemBlock& b);
// Plain contents of an encrypted block; throws std::runtime_error
// "no DEK-Info header in block", "unknown encryption mode",
// "decryption password incorrect" (also when the padding holds but the
// contents are not one DER SEQUENCE) and the like.
std::string DecryptPemBlock(const PemBlock& b, std::string_view passphrase);

}  // namespace tq::util
