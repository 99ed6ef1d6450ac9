// Cell timestamps and cell tokens: an identity bound to its creation time
// under the cell cipher. Pure functions, any thread. The RSA carriers of
// tokens (one-shot string, signature, bearer token) are methods of Cert.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/cert.h"

namespace tq::util {

inline constexpr const char* KO_LBEL = "kolib";  // OAEP label

using Clock = std::chrono::system_clock;

// Identity, ".", seconds since the epoch right-aligned in 11 characters.
std::string timeStampText(const std::string& identity, Clock::time_point at);

std::string timeStampEnc(const std::string& identity, Clock::time_point at = Clock::now());

struct DecodedTimeStamp {
    Clock::time_point Created;
    std::string Identity;
};
DecodedTimeStamp timeStampDec(std::string_view cellTimestamp);

// Identity, ".", cell timestamp (165 characters for a 36-character identity).
std::string cellToken(const std::string& identity, Clock::time_point at = Clock::now());

// Throws "token has expired on <deadline>" or "token mismatched.".
void verifyTimeStampDec(std::string_view cellTimestamp, const std::string& expectedIdentity,
                        int64_t minutes);

// Deadline text: "Mon Jan 2 15:04:05 MST 2006" in local time.
std::string TokenDeadlineText(Clock::time_point t);

}  // namespace tq::util
