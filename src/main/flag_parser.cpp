/*
 * Parses command-line arguments into settings that the caller shares with it, and prints the usage
 * listing. Define records each flag first; Parse then calls parseOne until the flags end or one
 * fails, and setValue converts text according to the type the setting already holds, using
 * ParseGoInt and ParseGoBool. Those two throw, setValue turns the exception into a reason text,
 * and Parse reports it with the listing. Values written before a failing argument stay written.
 */
#include "main/flag_parser.h"

#include <cctype>
#include <limits>
#include <stdexcept>

namespace tq::main {

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than every base in use, so the caller's d >= base test rejects the character.
    return 99;
}

// Go's %q of an ASCII text.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') { out += "\\n"; continue; }
        out += c;
    }
    return out + "\"";
}

std::string textOf(const conf::SettingValue& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    return std::to_string(std::get<int64_t>(v));
}

}  // namespace

namespace {

char lowerOf(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
    // Remembers the last kind of character: '^' start, '0' digit or base prefix, '_' underscore,
    // '!' anything else. Thus "0x_1f" passes, "_1" and "1__2" fail at an underscore with no digit
    // before it, and "1_" fails at the end.
    char saw = '^';
    size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lowerOf(s[1]) == 'b' || lowerOf(s[1]) == 'o' || lowerOf(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lowerOf(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = lowerOf(s[i]);
        if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
            saw = '0';
        } else if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
        } else {
            if (saw == '_') return false;
            saw = '!';
        }
    }
    return saw != '_';
}

}  // namespace

int64_t ParseGoInt(const std::string& in) {
    std::string s = in;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s = s.substr(1);
    }
    if (s.empty()) throw std::invalid_argument("parse error");
    int base = 10;
    if (s[0] == '0') {
        // With fewer than three characters no prefix is recognised: "0x" is read as octal "x" and
        // fails. "0x1F" gives 31, "017" gives 15, "08" fails, and "0" leaves no digits and gives
        // 0.
        const char p = s.size() >= 3 ? lowerOf(s[1]) : '\0';
        base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
        s = s.substr(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
    }
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        const int d = digitValue(c);
        if (d >= base) throw std::invalid_argument("parse error");
        // Tested before multiplying, since the unsigned result could wrap. For a positive decimal
        // with n = 922337203685477580, a next digit 7 fits and 8 does not.
        if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) throw std::out_of_range("value out of range");
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // Checks the untouched input, as s has lost its sign and prefix by now. "1_000" gives 1000;
    // "_" alone would otherwise end as 0.
    if (underscores && !underscoreOK(in)) throw std::invalid_argument("parse error");
    // Negating in unsigned arithmetic also covers 2^63, the magnitude of the lowest int64_t, which
    // has no positive int64_t.
    return neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

bool ParseGoBool(const std::string& s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    throw std::invalid_argument("parse error");
}

void FlagSet::Define(const std::string& name, conf::SettingRef ref, std::string help) {
    std::string def = textOf(ref->value);
    flags_[name] = Flag{std::move(ref), std::move(help), std::move(def)};
}

bool FlagSet::setValue(Flag& f, const std::string& text, std::string& reason) {
    try {
        // The conversions throw before the assignment, so a bad text leaves the old value in
        // place.
        auto& v = f.ref->value;
        if (std::holds_alternative<std::string>(v)) v = text;
        else if (std::holds_alternative<bool>(v)) v = ParseGoBool(text);
        else v = ParseGoInt(text);
        return true;
    } catch (const std::exception& e) {
        reason = e.what();
        return false;
    }
}

FlagSet::Step FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                                std::vector<std::string>::const_iterator end, std::string& failure) {
    if (it == end) return Step::Done;
    const std::string& s = *it;
    if (s.size() < 2 || s[0] != '-') return Step::Done;
    size_t dashes = 1;
    if (s[1] == '-') {
        dashes = 2;
        if (s.size() == 2) {  // "--" ends the flags and is consumed
            ++it;
            return Step::Done;
        }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        failure = "bad flag syntax: " + s;
        return Step::Failed;
    }
    ++it;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
    }
    auto f = flags_.find(name);
    if (f == flags_.end()) {
        if (name == "help" || name == "h") return Step::Help;
        failure = "flag provided but not defined: -" + name;
        return Step::Failed;
    }
    std::string reason;
    // A boolean flag takes a value only after "=": "-dbg false" sets true, and parsing then stops
    // at "false", the first non-flag.
    if (std::holds_alternative<bool>(f->second.ref->value)) {
        if (!setValue(f->second, hasValue ? value : "true", reason)) {
            failure = "invalid boolean value " + quoted(value) + " for -" + name + ": " + reason;
            return Step::Failed;
        }
        return Step::Parsed;
    }
    // The next argument is taken whatever it begins with, so "-cps -1" works, and "-cfg -dbg"
    // makes "-dbg" the file name.
    if (!hasValue && it != end) {
        value = *it++;
        hasValue = true;
    }
    if (!hasValue) {
        failure = "flag needs an argument: -" + name;
        return Step::Failed;
    }
    if (!setValue(f->second, value, reason)) {
        failure = "invalid value " + quoted(value) + " for flag -" + name + ": " + reason;
        return Step::Failed;
    }
    return Step::Parsed;
}

int FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
    auto it = args.cbegin();
    for (;;) {
        std::string failure;
        Step step = parseOne(it, args.cend(), failure);
        if (step == Step::Parsed) continue;
        if (step == Step::Done) break;
        // Help passes here too, without a failure line but with the same result 2.
        if (step == Step::Failed) err << failure << "\n";
        PrintUsage(err);
        return 2;
    }
    rest_.assign(it, args.cend());
    return 0;
}

void FlagSet::PrintUsage(std::ostream& out) const {
    out << "Usage of " << program_ << ":\n";
    for (const auto& [name, f] : flags_) {
        const auto& v = f.ref->value;
        std::string line = "  -" + name;
        if (std::holds_alternative<std::string>(v)) line += " string";
        else if (std::holds_alternative<int64_t>(v)) line += " int";
        // A one-letter boolean flag ("  -x", four characters) keeps its help on the same line;
        // longer ones start a new line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        for (char c : f.help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
        // Used for integers and booleans only: -cps with 0 shows no default, while the text
        // default "0" of -ins is shown.
        bool zero = f.defText.empty() || f.defText == "false" || f.defText == "0";
        if (std::holds_alternative<std::string>(v)) {
            if (!f.defText.empty()) line += " (default " + quoted(f.defText) + ")";
        } else if (!zero) {
            line += " (default " + f.defText + ")";
        }
        out << line << "\n";
    }
}

}  // namespace tq::main
