// Command-line parsing with the rules of Go's flag package: one or two
// dashes, "=value" or the next argument, bare true/false flags, stop at the
// first non-flag, last value wins, usage listing on errors and -h. Starting
// thread only.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "conf/settings_map.h"

namespace tq::main {

class FlagSet {
public:
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    // Declares a flag whose type and default are those of ref's value; parsing
    // writes through ref.
    void Define(const std::string& name, conf::SettingRef ref, std::string help);

    // Parses args (without the program name). Returns 0 when parsed; 2 when a
    // failure or -h/-help was reported on err together with the usage listing.
    int Parse(const std::vector<std::string>& args, std::ostream& err);

    // Arguments left after the flags.
    const std::vector<std::string>& Args() const { return rest_; }

    void PrintUsage(std::ostream& out) const;  // "Usage of <program>:" and the listing

private:
    struct Flag {
        conf::SettingRef ref;
        std::string help;
        std::string defText;  // default in text form, for the listing
    };
    enum class Step { Parsed, Done, Failed, Help };
    Step parseOne(std::vector<std::string>::const_iterator& it, std::vector<std::string>::const_iterator end,
                  std::string& failure);
    static bool setValue(Flag& f, const std::string& text, std::string& reason);

    std::string program_;
    std::map<std::string, Flag> flags_;  // ordered: the listing is alphabetical
    std::vector<std::string> rest_;
};

// Go's strconv.ParseInt(s, 0, 64): sign, then 0x/0o/0b prefix, leading 0 for
// octal, underscores between digits after a prefix. Throws std::invalid_argument
// ("parse error") or std::out_of_range ("value out of range").
int64_t ParseGoInt(const std::string& s);
// Go's strconv.ParseBool; throws std::invalid_argument.
bool ParseGoBool(const std::string& s);

}  // namespace tq::main
