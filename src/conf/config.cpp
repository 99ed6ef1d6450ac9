/*
 * Converts the settings record to and from its JSON wire form and guards the texts that threads
 * may replace. ToJSON writes a chosen set of fields in fixed order, and JSONText makes compact
 * text of it. FromJSON goes the other way: eachMember lowercases each name, a setter table picks
 * the field, and get checks the type. The two directions must be kept in step, since a member
 * written without a matching setter would be silently ignored on reading.
 */
#include "conf/config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

namespace tq::conf {

GuardedText& GuardedText::operator=(const GuardedText& o) {
    // Get releases the other object's lock before Set takes this one. The two are never held
    // together, so threads assigning a to b and b to a at once cannot deadlock.
    if (this != &o) Set(o.Get());
    return *this;
}
// Returns a copy made under the lock; a reference would let the caller read the text while Set
// replaces it.
std::string GuardedText::Get() const {
    std::lock_guard lk(mu_);
    return value_;
}
void GuardedText::Set(std::string v) {
    std::lock_guard lk(mu_);
    // v is already this function's own copy, so only a move happens while readers wait.
    value_ = std::move(v);
}

namespace {

using Json = nlohmann::json;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Writes the parts of a URL as separate members. For User, a URL with user information gives {}
// and one without gives null, so neither name nor password is sent.
nlohmann::ordered_json urlJSON(const util::Url& u) {
    nlohmann::ordered_json j;
    j["Scheme"] = u.Scheme;
    j["Opaque"] = u.Opaque;
    // User information travels only as its presence.
    j["User"] = u.User ? nlohmann::ordered_json::object() : nlohmann::ordered_json(nullptr);
    j["Host"] = u.Host;
    j["Path"] = u.Path;
    j["RawPath"] = u.RawPath;
    j["ForceQuery"] = u.ForceQuery;
    j["RawQuery"] = u.RawQuery;
    j["Fragment"] = u.Fragment;
    return j;
}

// Calls fn(lowercased name, value) for each member of an object.
void eachMember(const Json& j, const std::function<void(const std::string&, const Json&)>& fn) {
    // null counts as an object without members, so the caller's record keeps its defaults.
    if (j.is_null()) return;
    if (!j.is_object()) throw std::runtime_error("json: cannot read object from " + std::string(j.type_name()));
    for (auto it = j.begin(); it != j.end(); ++it) fn(lower(it.key()), *it);
}

// A decimal that holds a whole 64-bit number; checked before any conversion,
// since converting one out of range is undefined.
bool wholeInRange(double d) { return d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d); }

// Reads one member strictly, without converting between kinds. For an integer field 5 and 5.0 both
// give 5, while 5.5 and the text "5" throw with the member's name in the message.
template <typename T>
T get(const std::string& name, const Json& v) {
    // null is accepted for each type and gives its empty value: "", false or 0.
    if (v.is_null()) return T{};
    bool ok = false;
    if constexpr (std::is_same_v<T, std::string>) ok = v.is_string();
    else if constexpr (std::is_same_v<T, bool>) ok = v.is_boolean();
    else ok = v.is_number_integer() || (v.is_number_float() && wholeInRange(v.get<double>()));
    if (!ok) throw std::runtime_error("json: cannot read " + std::string(v.type_name()) + " into member " + name);
    return v.get<T>();
}

util::Url urlFromJSON(const Json& j) {
    util::Url u;
    eachMember(j, [&](const std::string& k, const Json& v) {
        // k arrives in lower case, so these literals must be lower case too; "RawPath" here would
        // never match.
        if (k == "scheme") u.Scheme = get<std::string>(k, v);
        else if (k == "opaque") u.Opaque = get<std::string>(k, v);
        else if (k == "user") u.User = v.is_null() ? std::nullopt : std::optional<util::Userinfo>(util::Userinfo{});
        else if (k == "host") u.Host = get<std::string>(k, v);
        else if (k == "path") u.Path = get<std::string>(k, v);
        else if (k == "rawpath") u.RawPath = get<std::string>(k, v);
        else if (k == "forcequery") u.ForceQuery = get<bool>(k, v);
        else if (k == "rawquery") u.RawQuery = get<std::string>(k, v);
        else if (k == "fragment") u.Fragment = get<std::string>(k, v);
    });
    return u;
}

// Keeps null apart from an empty list: null gives nullopt, [] gives a list with no entries. A null
// entry inside the list becomes an empty string.
std::optional<std::vector<std::string>> ipFromJSON(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) throw std::runtime_error("json: cannot read " + std::string(v.type_name()) + " into member ip");
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(get<std::string>("ip", e));
    return out;
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these lines is the order on the wire.
// Fields such as ClientSecret, Proxy and the public key are not written, but both tokens are, so
// the result must be handled as a secret.
nlohmann::ordered_json Config::ToJSON() const {
    nlohmann::ordered_json j;
    j["ghost"] = urlJSON(GatewayHost);
    j["compressionLevel"] = CompressionLevel;
    j["op"] = OperationType;
    j["resourceAddress"] = ResourceAddress;
    j["resourceNetwork"] = ResourceNetwork;
    j["VLAN"] = VLAN;
    j["id"] = Id;
    j["oauthToken"] = OAuthToken();
    j["basicToken"] = BasicToken;
    j["clientType"] = ClientType;
    j["bindId"] = BindId;
    j["targetServerId"] = TargetServerId;
    j["version"] = Version;
    j["groupId"] = GroupID;
    j["report"] = Report ? Report->ToJSON() : nlohmann::ordered_json(nullptr);
    // The outer test keeps an address list that was never set as null, which ipFromJSON reads back
    // as nullopt.
    j["ip"] = Ip ? nlohmann::ordered_json(*Ip) : nlohmann::ordered_json(nullptr);
    j["refId"] = ReferenceID;
    return j;
}

// Bytes that are not UTF-8 (a setting typed in another encoding) become
// U+FFFD, as peers' JSON writers do, instead of failing every dial.
std::string Config::JSONText() const {
    return ToJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Config Config::FromJSON(const nlohmann::json& j) {
    // Read on every admission: the table is made once.
    using Setter = void (*)(Config&, const std::string&, const Json&);
    // Keys must be in lower case, because eachMember lowercases a name before the lookup. The
    // lambdas capture nothing, which is what lets them convert to plain function pointers.
    static const std::map<std::string, Setter> setters = {
        {"ghost", [](Config& c, auto&, auto& v) { c.GatewayHost = urlFromJSON(v); }},
        {"compressionlevel", [](Config& c, auto& k, auto& v) { c.CompressionLevel = get<int64_t>(k, v); }},
        {"op", [](Config& c, auto& k, auto& v) { c.OperationType = get<std::string>(k, v); }},
        {"resourceaddress", [](Config& c, auto& k, auto& v) { c.ResourceAddress = get<std::string>(k, v); }},
        {"resourcenetwork", [](Config& c, auto& k, auto& v) { c.ResourceNetwork = get<std::string>(k, v); }},
        {"vlan", [](Config& c, auto& k, auto& v) { c.VLAN = get<bool>(k, v); }},
        {"id", [](Config& c, auto& k, auto& v) { c.Id = get<std::string>(k, v); }},
        {"oauthtoken", [](Config& c, auto& k, auto& v) { c.SetOAuthToken(get<std::string>(k, v)); }},
        {"basictoken", [](Config& c, auto& k, auto& v) { c.BasicToken = get<std::string>(k, v); }},
        {"clienttype", [](Config& c, auto& k, auto& v) { c.ClientType = get<std::string>(k, v); }},
        {"bindid", [](Config& c, auto& k, auto& v) { c.BindId = get<std::string>(k, v); }},
        {"targetserverid", [](Config& c, auto& k, auto& v) { c.TargetServerId = get<std::string>(k, v); }},
        {"version", [](Config& c, auto& k, auto& v) { c.Version = get<std::string>(k, v); }},
        {"groupid", [](Config& c, auto& k, auto& v) { c.GroupID = get<std::string>(k, v); }},
        {"report", [](Config& c, auto&, auto& v) { c.Report->FromJSON(v); }},
        {"ip", [](Config& c, auto&, auto& v) { c.Ip = ipFromJSON(v); }},
        {"refid", [](Config& c, auto& k, auto& v) { c.ReferenceID = get<std::string>(k, v); }},
    };
    // Report already points to a new record through its default initialiser, so the report setter
    // can fill it in place.
    Config c;
    // Names that differ only in case reach the same setter, and the last one wins. Json iterates
    // in sorted order with capitals first, so {"id":"b","ID":"a"} ends with "b".
    eachMember(j, [&](const std::string& k, const Json& v) {
        if (auto it = setters.find(k); it != setters.end()) it->second(c, k, v);
    });
    return c;
}

Config Config::FromJSONText(const std::string& text) { return FromJSON(Json::parse(text)); }

}  // namespace tq::conf
