// Sending a certificate request's answers to the certificate issuer instead
// of making the key and request locally. Main thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/cert_make.h"

namespace tq::conf {

// The issuer's address for an agent version: the issuer's base address, "/",
// the version's part before its first "." in lower case, and "/certs".
std::string IssuerURL(const std::string& caUrl, const std::string& version);

// POSTs the answers' JSON (through info.ProxyURL when set). The answer
// counts only with a 2xx status and a JSON object; every failure is logged
// and gives nothing.
std::optional<nlohmann::json> submitCSR(const util::CertReqInfo& info, const std::string& version);

// A JSON value as the log shows a decoded answer: objects as
// "map[key:value ...]" by key, arrays as "[a b]", null as "<nil>".
std::string AnswerText(const nlohmann::json& v);

// The submission dialogue: the proxy question, the submission, and the
// re-send question after a failure. Throws when the user gives up.
void SubmissionLoop(util::CertReqInfo& info, const std::string& version);

}  // namespace tq::conf
