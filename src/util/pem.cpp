/*
 * Finds PEM blocks in free text and undoes the passphrase encryption of legacy ones. PemDecode
 * looks for a BEGIN line and lets finishBlock read headers, body and END line from a copy of the
 * position, so a failed attempt moves the search only past that BEGIN line. DecryptPemBlock takes
 * cipher and IV from the DEK-Info header, derives the key from the passphrase, decrypts, and then
 * tests padding and DER shape to tell a wrong passphrase from a right one.
 */
#include "util/pem.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "util/base64.h"
#include "util/hex.h"
#include "util/trim.h"

namespace tq::util {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line ending and trailing blanks, and the rest after it.
std::string_view getLine(std::string_view data, std::string_view& rest) {
    size_t i = data.find('\n');
    size_t j;
    if (i == std::string_view::npos) {
        i = j = data.size();
    } else {
        j = i + 1;
        // The \r of a CRLF ending is cut from the line, while j still points past the \n, so rest
        // starts at the next line.
        if (i > 0 && data[i - 1] == '\r') --i;
    }
    std::string_view line = data.substr(0, i);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    rest = data.substr(j);
    return line;
}

std::string withoutBlanks(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t') out += c;
    return out;
}

// Tries to complete a block whose BEGIN type line has been read.
std::optional<PemBlock> finishBlock(std::string_view typeLine, std::string_view& rest) {
    PemBlock p;
    p.Type = std::string(typeLine);
    // Header lines are those with a colon; the first line without one ends them and stays in rest
    // as the start of the body. A repeated name keeps its last value.
    for (;;) {
        if (rest.empty()) return std::nullopt;
        std::string_view next;
        auto line = getLine(rest, next);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;
        p.Headers[TrimSpace(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
        rest = next;
    }
    size_t endIndex, trailerAt;
    // For an END line directly after BEGIN, getLine has already consumed the newline before it, so
    // it is matched without the leading one and the body is empty.
    if (p.Headers.empty() && rest.starts_with(kEnd.substr(1))) {
        endIndex = 0;
        trailerAt = kEnd.size() - 1;
    } else {
        endIndex = rest.find(kEnd);
        if (endIndex == std::string_view::npos) return std::nullopt;
        trailerAt = endIndex + kEnd.size();
    }
    auto trailer = rest.substr(trailerAt);
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) return std::nullopt;
    auto restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    // trailer is cut to exactly type plus dashes, so the two tests together demand equality: for
    // RSA PRIVATE KEY, 15 + 5 = 20 characters.
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kDashes)) return std::nullopt;
    std::string_view ignored;
    if (!getLine(restOfEndLine, ignored).empty()) return std::nullopt;
    // A body that fails to decode rejects the block just as a bad END line does, so PemDecode goes
    // on searching instead of throwing.
    try {
        p.Bytes = Base64Decode(withoutBlanks(rest.substr(0, endIndex)));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    getLine(rest.substr(endIndex + kEnd.size() - 1), rest);
    return p;
}

}  // namespace

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view& restOut) {
    std::string_view rest = data;
    for (;;) {
        // Matches BEGIN without its newline at the start of the data, and also directly after a
        // rejected BEGIN line, whose newline getLine took.
        if (rest.starts_with(kBegin.substr(1))) {
            rest.remove_prefix(kBegin.size() - 1);
        } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
            rest.remove_prefix(at + kBegin.size());
        } else {
            restOut = data;
            return std::nullopt;
        }
        auto typeLine = getLine(rest, rest);
        if (!typeLine.ends_with(kDashes)) continue;
        typeLine.remove_suffix(kDashes.size());
        std::string_view after = rest;
        if (auto block = finishBlock(typeLine, after)) {
            restOut = after;
            return block;
        }
    }
}

bool IsEncryptedPemBlock(const PemBlock& b) { return b.Headers.count("DEK-Info") > 0; }

namespace {

const EVP_CIPHER* cipherByName(const std::string& mode) {
    if (mode == "DES-CBC") return EVP_des_cbc();
    if (mode == "DES-EDE3-CBC") return EVP_des_ede3_cbc();
    if (mode == "AES-128-CBC") return EVP_aes_128_cbc();
    if (mode == "AES-192-CBC") return EVP_aes_192_cbc();
    if (mode == "AES-256-CBC") return EVP_aes_256_cbc();
    return nullptr;
}

// Plain CBC without padding removal; the padding is checked by the caller so
// that a wrong passphrase reads as such.
std::string cbcDecrypt(const EVP_CIPHER* c, const unsigned char* key, const std::string& iv,
                       const std::string& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), c, nullptr, key,
                                   reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        throw std::runtime_error("cipher set-up failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // With padding off and whole blocks going in, the update call writes as many bytes as it
    // reads, so out needs no spare block and no final call is needed.
    std::string out(data.size(), '\0');
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size())) != 1)
        throw std::runtime_error("cipher failed");
    return out;
}

// Every legacy-encrypted PEM body (a key) is one DER SEQUENCE. A wrong passphrase
// yields valid padding for about one key in 256, so the padding alone would
// let such a passphrase pass as a malformed key; random bytes that also form
// exactly one DER SEQUENCE are as good as never seen.
bool isOneDerSequence(std::string_view d) {
    if (d.size() < 2 || d[0] != 0x30) return false;
    size_t len = static_cast<unsigned char>(d[1]), header = 2;
    // Long form: the low bits give the number of length bytes that follow. For 30 82 04 A4, n is
    // 2, len is 1188 and header is 4, so d must hold 1192 bytes.
    if (len > 0x80) {
        const size_t n = len - 0x80;
        if (n > 4 || d.size() < 2 + n) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(d[2 + i]);
        header += n;
    } else if (len == 0x80) {
        return false;  // indefinite length is not DER
    }
    return header + len == d.size();
}

}  // namespace

std::string DecryptPemBlock(const PemBlock& b, std::string_view passphrase) {
    auto dek = b.Headers.find("DEK-Info");
    if (dek == b.Headers.end()) throw std::runtime_error("no DEK-Info header in block");
    size_t comma = dek->second.find(',');
    if (comma == std::string::npos) throw std::runtime_error("malformed DEK-Info header");
    const EVP_CIPHER* c = cipherByName(dek->second.substr(0, comma));
    if (!c) throw std::runtime_error("unknown encryption mode");
    std::string iv = HexDecode(dek->second.substr(comma + 1));
    size_t block = size_t(EVP_CIPHER_get_block_size(c));
    if (iv.size() != block) throw std::runtime_error("incorrect IV size");
    // A non-empty whole number of blocks is what makes plain.back() valid and keeps the padding
    // loop below from starting before the text.
    if (b.Bytes.empty() || b.Bytes.size() % block != 0)
        throw std::runtime_error("encrypted PEM data is not a multiple of the block size");
    unsigned char key[EVP_MAX_KEY_LENGTH];
    // The first 8 bytes of the IV serve as salt, with one MD5 iteration, so the IV size must be
    // checked before this call. No IV is derived, because the header supplies it.
    if (EVP_BytesToKey(c, EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                       reinterpret_cast<const unsigned char*>(passphrase.data()), int(passphrase.size()), 1,
                       key, nullptr) <= 0)
        throw std::runtime_error("key derivation failed");
    std::string plain = cbcDecrypt(c, key, iv, b.Bytes);
    size_t last = static_cast<unsigned char>(plain.back());
    if (last == 0 || last > block) throw std::runtime_error("decryption password incorrect");
    for (size_t i = plain.size() - last; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != last) throw std::runtime_error("decryption password incorrect");
    plain.resize(plain.size() - last);
    if (!isOneDerSequence(plain)) throw std::runtime_error("decryption password incorrect");
    return plain;
}

}  // namespace tq::util
