/*
 * Runs argument lists through a FlagSet that holds the agent's real flags and checks the resulting
 * settings, leftover arguments, exit status and printed text. parse does one complete run on a new
 * FlagSet and returns all four results together, so no case sees the values of another. The later
 * tests hold the usage text and the CLI_FLAGS table to each other, so a flag that is added,
 * renamed or given another default may need changes in several of them.
 */
#include "main/flag_parser.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "main/cli_flags.h"

namespace tq::main {
namespace {

struct Parsed {
    int status;
    conf::SettingsMap cfm;
    std::vector<std::string> rest;
    std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
    FlagSet flags("tq-agent");
    // The settings map is taken before Parse runs; parsing changes the settings it points to, so
    // p.cfm shows the final values without being fetched again.
    Parsed p{0, RegisterFlags(flags), {}, {}};
    std::ostringstream err;
    p.status = flags.Parse(args, err);
    p.rest = flags.Args();
    p.err = err.str();
    return p;
}

TEST(FlagParser, SyntaxFollowsGoFlagRules) {
    using V = conf::SettingValue;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, V>> want;  // settings key -> value
        std::vector<std::string> rest;
    };
    // A boolean takes a value only after an equals sign. In "-tls false -mod server" the word
    // false is thus the first plain argument, parsing stops there, and _md keeps its default. A
    // value is split off at the first equals sign, so --mod=a=b gives a=b. Integers follow their
    // prefix: 0x1f is 31 and 010 is 8. A lone dash is a plain argument and stays in the rest,
    // while a double dash ends the flags and is dropped.
    const Case cases[] = {
        {{}, {{"_md", V(std::string("agent"))}, {"_tl", V(false)}, {"_cp", V(int64_t{0})}}, {}},
        {{"-mod", "client"}, {{"_md", V(std::string("client"))}}, {}},
        {{"-mod=client"}, {{"_md", V(std::string("client"))}}, {}},
        {{"--mod", "client"}, {{"_md", V(std::string("client"))}}, {}},
        {{"--mod=a=b"}, {{"_md", V(std::string("a=b"))}}, {}},
        {{"-mod", "a", "-mod", "b"}, {{"_md", V(std::string("b"))}}, {}},
        {{"-tls"}, {{"_tl", V(true)}}, {}},
        {{"-tls=false"}, {{"_tl", V(false)}}, {}},
        {{"-tls=T", "-dbg=0"}, {{"_tl", V(true)}, {"_dg", V(false)}}, {}},
        {{"-tls", "false", "-mod", "server"}, {{"_tl", V(true)}, {"_md", V(std::string("agent"))}},
         {"false", "-mod", "server"}},
        {{"-cps", "0x1f"}, {{"_cp", V(int64_t{31})}}, {}},
        {{"-cps", "010"}, {{"_cp", V(int64_t{8})}}, {}},
        {{"-cps=-2"}, {{"_cp", V(int64_t{-2})}}, {}},
        {{"-cps", "+9"}, {{"_cp", V(int64_t{9})}}, {}},
        {{"-dur", "3_600"}, {{"_du", V(int64_t{3600})}}, {}},  // underscores between digits
        {{"-dur", "0_7"}, {{"_du", V(int64_t{7})}}, {}},
        {{"-dur", "0x_1F"}, {{"_du", V(int64_t{31})}}, {}},
        {{"-dur", "0"}, {{"_du", V(int64_t{0})}}, {}},
        {{"-mod", "-x"}, {{"_md", V(std::string("-x"))}}, {}},  // a value may look like a flag
        {{"client", "-mod", "server"}, {{"_md", V(std::string("agent"))}}, {"client", "-mod", "server"}},
        {{"-", "-mod", "server"}, {{"_md", V(std::string("agent"))}}, {"-", "-mod", "server"}},
        {{"--", "-mod", "server"}, {{"_md", V(std::string("agent"))}}, {"-mod", "server"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Parsed p = parse(c.args);
        ASSERT_EQ(p.status, 0) << p.err;
        for (const auto& [key, value] : c.want) EXPECT_EQ(p.cfm.at(key)->value, value) << key;
        EXPECT_EQ(p.rest, c.rest);
        EXPECT_EQ(p.err, "");
    }
}

TEST(FlagParser, ErrorsPrintReasonAndUsageWithStatusTwo) {
    // Twenty nines are well formed but exceed a signed 64-bit integer, hence a range error instead
    // of a parse error. 08 fails because its leading zero asks for octal digits, and 0x because no
    // digit follows. Asking for help prints no reason but still ends with status 2.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-x"}, "flag provided but not defined: -x\n"},
        {{"-mod"}, "flag needs an argument: -mod\n"},
        {{"-cps", "abc"}, "invalid value \"abc\" for flag -cps: parse error\n"},
        {{"-cps", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -cps: value out of range\n"},
        {{"-cps", "1__0"}, "invalid value \"1__0\" for flag -cps: parse error\n"},
        {{"-cps", "1_"}, "invalid value \"1_\" for flag -cps: parse error\n"},
        {{"-cps", "08"}, "invalid value \"08\" for flag -cps: parse error\n"},
        {{"-cps", "0x"}, "invalid value \"0x\" for flag -cps: parse error\n"},
        {{"-tls=maybe"}, "invalid boolean value \"maybe\" for -tls: parse error\n"},
        {{"---mod"}, "bad flag syntax: ---mod\n"},
        {{"-h"}, ""},
        {{"-help"}, ""},
    };
    for (const auto& [args, reason] : cases) {
        SCOPED_TRACE(args[0]);
        Parsed p = parse(args);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err.substr(0, reason.size()), reason);
        // The usage header is 19 characters long with its newline and must follow the reason
        // directly.
        EXPECT_EQ(p.err.substr(reason.size(), 19), "Usage of tq-agent:\n");
    }
}

TEST(FlagParser, UsageListsFlagsAlphabeticallyAsGoDoes) {
    Parsed p = parse({"-h"});
    const std::string& u = p.err;
    EXPECT_NE(u.find("  -api\n    \tOperate agent in HTTP mode.\n"), std::string::npos);
    EXPECT_NE(u.find("  -app string\n    \tThe context path for the entry of the Web UI when -api is set. This is "
                     "secured by the OAuth authentication. (default \"webui\")\n"),
              std::string::npos);
    EXPECT_NE(u.find("  -cps int\n    \tSpecify the Websocket compression-ratio"), std::string::npos);
    EXPECT_NE(u.find("  -mod string\n    \tSpecify the \n    \tTQ Agent Mode in \"client\", \"server\", or "
                     "\"gateway\". (default \"agent\")\n"),
              std::string::npos);
    // This default is the string "0", not the number, so it is still shown, and in quotes.
    EXPECT_NE(u.find("  -ins string\n    \tAgent instance ID. (default \"0\")\n"), std::string::npos);
    EXPECT_NE(u.find("  -fup string\n    \tSpecify a file to upload to the server agent. The form is <local "
                     "path>:<remote name>.\n"),
              std::string::npos);
    EXPECT_NE(u.find("  -dur int\n    \tSpecify the duration for the next token refresh in seconds. (default 100 "
                     "years)\n"),
              std::string::npos);
    size_t last = 0;
    for (const auto& [name, e] : CLI_FLAGS()) {
        // The leading newline ties the match to the start of a line, so a flag named inside
        // another's description is not found. Booleans have no type word and end the line at once;
        // other flags have a space before theirs. Each position must lie beyond the last, which
        // proves the order.
        size_t at = u.find("\n  -" + name + (std::holds_alternative<bool>(e.def) ? "\n" : " "));
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

TEST(FlagTable, FiftyFiveFlagsWithDistinctKeys) {
    std::set<std::string> keys;
    for (const auto& [name, e] : CLI_FLAGS()) {
        // AgentConfigTest cuts flag names out of its lines by this length.
        EXPECT_EQ(name.size(), 3u) << name;
        EXPECT_EQ(e.key[0], '_') << name;
        keys.insert(e.key);
    }
    EXPECT_EQ(CLI_FLAGS().size(), 55u);
    // The set drops repeats, so a full count shows that no two flags share a key; if they did,
    // they would share one entry in the settings map.
    EXPECT_EQ(keys.size(), 55u);
    EXPECT_EQ(CLI_FLAGS().at("wtl").def, conf::SettingValue(std::string("0.0.0.0/0,::/0")));
    EXPECT_EQ(CLI_FLAGS().at("apt").def, conf::SettingValue(std::string("17990")));
}

}  // namespace
}  // namespace tq::main
