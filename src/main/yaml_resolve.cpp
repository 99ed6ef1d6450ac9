// Plain-scalar resolution of YAML 1.1, the way Go's YAML readers type values.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <regex>
#include <stdexcept>

#include "main/agent_config.h"
#include "main/flag_parser.h"

namespace tq::main {

namespace {

using Json = nlohmann::json;

bool isOneOf(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s == w) return true;
    return false;
}

// Numbers the way Go's YAML reader tries them: an integer in any Go base
// form, then a YAML-style decimal; underscores are ignored.
Json resolveNumber(const std::string& s) {
    if (isOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return INFINITY;
    if (isOneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -INFINITY;
    if (isOneOf(s, {".nan", ".NaN", ".NAN"})) return NAN;
    // The text is not empty here, as scalar() has already turned an empty one into null.
    char c = s[0];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.')) return nullptr;
    std::string plain;
    for (char ch : s)
        if (ch != '_') plain += ch;
    try {
        // Integers come first so that "3" stays an integer, which "instance" and "initPort" must
        // be; "3.0" becomes a floating-point number and is refused there.
        return ParseGoInt(plain);
    } catch (const std::exception&) {
    }
    // The whole text must match, since stod alone would read "1.2.3" as 1.2. So an unquoted
    // revision 1.2.3 stays text, while 1.2 becomes a number and prepare rejects it.
    static const std::regex yamlFloat("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
    if (std::regex_match(plain, yamlFloat)) {
        try {
            // A value out of range, such as 1e999, throws and ends up as text.
            return std::stod(plain);
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

Json scalar(const YAML::Node& n) {
    const std::string& s = n.Scalar();
    if (n.Tag() != "?") return s;  // quoted or explicitly tagged: text
    if (s.empty() || isOneOf(s, {"~", "null", "Null", "NULL"})) return nullptr;
    if (isOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
    if (isOneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
    // Null from resolveNumber means "not a number", and the scalar falls through to plain text.
    if (Json num = resolveNumber(s); !num.is_null()) return num;
    return s;
}

Json convert(const YAML::Node& n) {
    switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        return nullptr;
    case YAML::NodeType::Scalar:
        return scalar(n);
    case YAML::NodeType::Sequence: {
        Json a = Json::array();
        for (const auto& e : n) a.push_back(convert(e));
        return a;
    }
    case YAML::NodeType::Map: {
        Json o = Json::object();
        // Keys are taken as written and not resolved: a key `on` stays "on", although the value
        // `on` becomes true.
        for (const auto& kv : n) o[kv.first.Scalar()] = convert(kv.second);
        return o;
    }
    }
    return nullptr;
}

}  // namespace

nlohmann::json YAMLToJSON(const std::string& text) {
    try {
        // An empty text loads as a null node and gives null, not an error.
        return convert(YAML::Load(text));
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(std::string("yaml: ") + e.what());
    }
}

}  // namespace tq::main
