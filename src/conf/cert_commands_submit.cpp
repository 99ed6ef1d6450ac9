/*
 * Sends the collected request answers to the issuer and shows its reply. SubmissionLoop drives the
 * dialogue: it stores the proxy choice in the shared info record, calls submitCSR, and on success
 * logs the reply through AnswerText. submitCSR turns its failures into an empty optional, which is
 * what lets the loop offer another attempt.
 */
#include "conf/cert_commands_submit.h"

#include <cctype>
#include <stdexcept>

#include "conf/cert_commands_prompts.h"
#include "conf/http_client.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::conf {

// Version "v1.1beta" gives head "v1", so the result is caUrl followed by "/v1/certs". Without a
// dot, find returns npos and substr keeps the whole version. caUrl should not end in "/", since
// one is added here.
std::string IssuerURL(const std::string& caUrl, const std::string& version) {
    std::string head = version.substr(0, version.find('.'));
    for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    return caUrl + "/" + head + "/certs";
}

std::optional<nlohmann::json> submitCSR(const util::CertReqInfo& info, const std::string& version) {
    try {
        util::Url proxy;
        // Parsed inside the try, so an exception over a mistyped proxy leads to the re-send
        // question instead of ending the command.
        if (!info.ProxyURL.empty()) proxy = util::Url::Parse(info.ProxyURL);
        HttpClient client = GetHTTPClientPxyOpt(proxy);
        client.Timeout = ServiceTimeout();
        HttpRequest req = NewRequest("POST", IssuerURL(util::brand().CA_URL, version), info.ToJSON().dump());
        req.Header.set("Content-Type", "application/json");
        HttpResponse res = client.Do(req);
        // An error page is no acknowledgement, whatever its body says.
        if (res.StatusCode < 200 || res.StatusCode > 299)
            throw std::runtime_error("CSR sent unsuccessfully. status: " + std::to_string(res.StatusCode));
        nlohmann::json answer;
        try {
            answer = nlohmann::json::parse(res.Body);
        } catch (const std::exception& e) {
            util::ErrLog("CSR sent unsuccessfully. err:", e.what());
            return std::nullopt;
        }
        // Valid JSON such as a list, a string or null parses without error, so the shape needs its
        // own test.
        if (!answer.is_object()) {
            util::ErrLog("CSR sent unsuccessfully. err:", "the answer is not a JSON object");
            return std::nullopt;
        }
        return answer;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "submitCSR");
        return std::nullopt;
    }
}

// Recurses through nested values: {"ok":true,"tags":["a",null]} becomes map[ok:true tags:[a
// <nil>]]. Strings are written without quotes, so the text is for reading and cannot be parsed
// back.
std::string AnswerText(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            std::string out = "map[";
            for (auto it = v.begin(); it != v.end(); ++it)
                out += (it == v.begin() ? "" : " ") + it.key() + ":" + AnswerText(*it);
            return out + "]";
        }
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + AnswerText(v[i]);
            return out + "]";
        }
        case nlohmann::json::value_t::string: return v.get<std::string>();
        case nlohmann::json::value_t::null: return "<nil>";
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        default: return util::FormatFloat(v.get<double>());  // numbers decode as floating point
    }
}

void SubmissionLoop(util::CertReqInfo& info, const std::string& version) {
    for (;;) {
        // Cleared on each round, so a proxy from a failed attempt is not reused when the user now
        // answers no.
        info.ProxyURL.clear();
        if (AskYes(" - Do you need a proxy service to send the CSR? (y/yes)"))
            info.ProxyURL = Ask(" - Please specify the proxy service. E.g. \"http://proxy.example.com:3128\"");
        // Tests that an answer is present, not what it holds: an empty object still counts as
        // acknowledged.
        if (auto answer = submitCSR(info, version)) {
            util::InfoLog(
                "Congratulations! your CSR has been acknowledged by the issuer CA, you will be notified by your "
                "certificate issuer shortly. Here is the response\n",
                AnswerText(*answer),
                "\nPlease be advised that the agent does not retain any of your information upon the submission");
            return;
        }
        // Declining throws, which under Request makes the process end with status 1 although
        // GenerateCSR has already run.
        if (!AskYes("submission failed. re-sending the CSR? (y/yes)"))
            throw std::runtime_error("the CSR has not been submitted.");
    }
}

}  // namespace tq::conf
