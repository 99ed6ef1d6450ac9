/*
 * Turns the words after "admin" into one call on the store and prints the outcome. Run picks an
 * entry of the commands table, answers a request for help, and has parse check the remaining
 * arguments against that entry before its handler starts. Handlers get a Context, which loads the
 * settings and opens the store on first use, and they report bad input or a missing record by
 * throwing Failure. Run catches that like any other std::exception, writes it to err and returns
 * 1. Listings are built as a View and printed by printView.
 */
#include "admin.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>


#include "admin_output.h"
#include "admin_views.h"
#include "secrets.h"
#include "store.h"

namespace tq::service::admin {
namespace {

// The text reaches the user as it stands, after the prefix Run puts before it, so it should name
// the wrong option or record.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One command's arguments after parse. A key is in options only if that option was given, and then
// holds at least one value, in the order given; a flag's value is an empty string.
struct Parsed {
    std::vector<std::string> positionals;
    std::map<std::string, std::vector<std::string>> options;
    bool Has(const std::string& name) const { return options.count(name) > 0; }
    // The last value wins when an option is repeated: --days 30 --days 60 gives "60". back()
    // relies on parse leaving no empty vector under a key.
    std::string One(const std::string& name, const std::string& fallback) const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second.back();
    }
};

// Settings and Db keep what they first made, so a handler may call them repeatedly, and the
// references they return stay valid as long as the Context. There is no lock: one Context belongs
// to one thread.
class Context {
public:
    Context(const std::function<ServiceSettings()>& settings, std::ostream& out, std::ostream& err)
        : out(out), err(err), settingsOf_(settings) {}
    const ServiceSettings& Settings() {
        if (!settings_) settings_ = std::make_unique<ServiceSettings>(settingsOf_());
        return *settings_;
    }
    Store& Db() {
        if (!store_) {
            // getenv gives null for an unset variable; that case is passed on as empty text.
            const char* password = std::getenv("TQ_SERVICE_DB_PASSWORD");
            store_ = Store::Open(Settings().Store, password ? password : "");
        }
        return *store_;
    }
    std::ostream& out;
    std::ostream& err;

private:
    std::function<ServiceSettings()> settingsOf_;
    std::unique_ptr<ServiceSettings> settings_;
    std::unique_ptr<Store> store_;
};

struct Option {
    std::string name;
    bool takesValue;
};

// parse and printHelp both work from this record. An option missing from options is refused even
// if the synopsis names it, so the two have to be changed together.
struct Command {
    std::string words;     // "agent add"
    std::string synopsis;  // after the words
    std::string summary;
    std::vector<std::string> positionals;  // their names, each required
    std::vector<Option> options;
    void (*run)(Context&, const Parsed&);
};

// The value of --format among `allowed` (the first is the default).
std::string format(const Parsed& p, const std::vector<std::string>& allowed) {
    const std::string f = p.One("format", allowed.front());
    for (const auto& a : allowed)
        if (a == f) return f;
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
    throw Failure("--format must be one of " + list + ", not " + f);
}

int64_t positiveNumber(const std::string& name, const std::string& text) {
    int64_t v = 0;
    // from_chars takes no leading space or plus sign and stops at the first character that is no
    // digit, so "30d" ends early and is refused. The upper limit keeps days * 86400 at 3153600000
    // or less, which fits the 64-bit type but not a 32-bit one.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > 36500)
        throw Failure(name + " must be a whole number of days from 1 to 36500, not " + text);
    return v;
}

// An absent option gives nullopt, not an error. ParseTime's message does not know the option's
// name, so its exception is replaced by one that does.
std::optional<int64_t> instant(const Parsed& p, const std::string& name) {
    if (!p.Has(name)) return std::nullopt;
    const std::string text = p.One(name, "");
    try {
        return ParseTime(text);
    } catch (const std::exception&) {
        throw Failure("--" + name + " must be an RFC 3339 time such as 2026-01-02T15:04:05Z, not " + text);
    }
}

// Expects f to have passed format() already, since a value other than json or csv prints as a
// table.
void printView(Context& c, const std::string& f, const View& v) {
    if (f == "json") c.out << v.json.dump(2) << "\n";
    else if (f == "csv") PrintCsv(c.out, v.header, v.rows);
    else PrintTable(c.out, v.header, v.rows);
}

void agentAdd(Context& c, const Parsed& p) {
    auto it = p.options.find("group");
    // --group may be repeated and all its values are handed over; without it the list is empty.
    c.Db().AddAgent(p.positionals[0], it == p.options.end() ? std::vector<std::string>{} : it->second);
    c.out << "agent " << p.positionals[0] << " added\n";
}

void agentList(Context& c, const Parsed& p) { printView(c, format(p, {"table", "json"}), AgentsView(c.Db())); }

void agentRemove(Context& c, const Parsed& p) {
    if (!c.Db().RemoveAgent(p.positionals[0])) throw Failure("no agent " + p.positionals[0]);
    c.out << "agent " << p.positionals[0] << " removed\n";
}

void tokenIssue(Context& c, const Parsed& p) {
    auto it = p.options.find("agent");
    const std::vector<std::string> agents = it == p.options.end() ? std::vector<std::string>{} : it->second;
    // These checks and the one on --days come before c.Db(), so a wrong option fails without
    // opening the store.
    if (agents.empty() && !p.Has("unbound"))
        throw Failure("--agent ID is required (or --unbound: a token bound to no agent, such as a gateway's)");
    if (!agents.empty() && p.Has("unbound")) throw Failure("--agent and --unbound exclude each other");
    const int64_t days = positiveNumber("--days", p.One("days", "365"));
    const std::string token = RandomHex(24);
    // The store is given the hash, and the token is printed after AddToken returns, so a failed
    // insert shows no token. With --days 30 the expiry lies 30 * 86400 = 2592000 seconds ahead.
    const std::string id = c.Db().AddToken(Sha256Hex(token), agents, UnixNow() + days * 86400, "admin");
    // The token goes to out alone and the note about it to err, so a script can capture out
    // unchanged.
    c.out << token << "\n";
    c.err << "token " << id << " issued for " << (agents.empty() ? "no agent" : Joined(agents)) << ", valid "
          << days << " days; it is shown only now\n";
}

void tokenList(Context& c, const Parsed& p) { printView(c, format(p, {"table", "json"}), TokensView(c.Db())); }

void tokenRevoke(Context& c, const Parsed& p) {
    if (!c.Db().RevokeToken(p.positionals[0])) throw Failure("no token with id " + p.positionals[0]);
    c.out << "token " << p.positionals[0] << " revoked\n";
}

void clientAdd(Context& c, const Parsed& p) {
    const std::string& id = p.positionals[0];
    if (c.Db().Client(id)) throw Failure("client " + id + " exists (remove it first to give it a new secret)");
    auto it = p.options.find("agent");
    const std::string secret = RandomHex(24);
    // As in tokenIssue, the hash is stored first and the plain secret printed afterwards, on a
    // line of its own.
    c.Db().PutClient(id, Sha256Hex(secret), it == p.options.end() ? std::vector<std::string>{} : it->second);
    c.out << secret << "\n";
    c.err << "client " << id << " added; its secret is shown only now\n";
}

void clientList(Context& c, const Parsed& p) { printView(c, format(p, {"table", "json"}), ClientsView(c.Db())); }

void clientRemove(Context& c, const Parsed& p) {
    if (!c.Db().RemoveClient(p.positionals[0])) throw Failure("no client " + p.positionals[0]);
    c.out << "client " << p.positionals[0] << " removed\n";
}

void gateways(Context& c, const Parsed& p) {
    // A statement of its own makes a wrong --format fail before the store is opened; as arguments
    // of one call, the two would have no fixed order.
    const std::string f = format(p, {"table", "json"});
    printView(c, f, GatewaysView(c.Db(), c.Settings().GatewayExpirySeconds));
}

void usage(Context& c, const Parsed& p) {
    const std::string f = format(p, {"table", "csv", "json"});
    const std::string by = p.One("by", "gateway");
    if (by != "gateway" && by != "day") throw Failure("--by must be gateway or day, not " + by);
    printView(c, f, UsageView(c.Db(), {instant(p, "since"), instant(p, "until"), by == "day"}));
}

// Built on the first call and kept until the program ends, so Run can hold a pointer to an entry.
const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        {"agent add", "ID [--group G]...", "add an agent, or give it more groups", {"ID"}, {{"group", true}}, agentAdd},
        {"agent list", "[--format table|json]", "list the agents and their groups", {}, {{"format", true}}, agentList},
        {"agent remove", "ID", "remove an agent and its groups", {"ID"}, {}, agentRemove},
        {"token issue", "--agent ID [--agent ID]... [--days N] | --unbound [--days N]",
         "issue a token (printed once, on one line; kept as its SHA-256 only); default 365 days",
         {}, {{"agent", true}, {"days", true}, {"unbound", false}}, tokenIssue},
        {"token list", "[--format table|json]", "list the tokens (id, agents, created, expires, revoked, last used)",
         {}, {{"format", true}}, tokenList},
        {"token revoke", "TOKEN-ID", "revoke a token: refused at its next validation", {"TOKEN-ID"}, {}, tokenRevoke},
        {"client add", "ID [--agent A]...", "add an OAuth client (its secret is printed once)", {"ID"},
         {{"agent", true}}, clientAdd},
        {"client list", "[--format table|json]", "list the OAuth clients", {}, {{"format", true}}, clientList},
        {"client remove", "ID", "remove an OAuth client; the tokens it was issued end with it", {"ID"}, {},
         clientRemove},
        {"gateways", "[--format table|json]", "list the gateway instances (key, zone, address, last report, live)",
         {}, {{"format", true}}, gateways},
        {"usage", "[--since RFC3339] [--until RFC3339] [--by gateway|day] [--format table|csv|json]",
         "sum the usage ledger per gateway, or per day and gateway",
         {}, {{"since", true}, {"until", true}, {"by", true}, {"format", true}}, usage},
    };
    return list;
}

bool isHelp(const std::string& a) { return a == "--help" || a == "-h" || a == "-help"; }

// Every command whose words begin with `prefix`.
void printHelp(std::ostream& out, const std::string& prefix) {
    out << "usage: tq-service -config FILE admin " << (prefix.empty() ? "COMMAND" : prefix + " ...") << "\n\n";
    // The added space makes a prefix match whole words: "agent" selects "agent add" but would not
    // select "agents add". Equality covers a full command such as "token issue" or "usage".
    for (const auto& c : commands())
        if (prefix.empty() || c.words == prefix || c.words.rfind(prefix + " ", 0) == 0)
            out << "  " << c.words << " " << c.synopsis << "\n      " << c.summary << "\n";
}

Parsed parse(const Command& cmd, const std::vector<std::string>& args) {
    Parsed p;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option starts with "--" and has something after it; "-x" and a bare "--" therefore
        // count as positionals.
        if (a.rfind("--", 0) != 0 || a.size() == 2) {
            if (a.empty()) throw Failure(cmd.words + ": an empty argument");
            p.positionals.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        const auto eq = name.find('=');
        const bool inlineValue = eq != std::string::npos;
        // The value is cut out first because eq is an index into the unshortened name. Only the
        // first "=" splits, so --group=a=b gives the value "a=b".
        if (inlineValue) value = name.substr(eq + 1), name = name.substr(0, eq);
        const Option* o = nullptr;
        for (const auto& known : cmd.options)
            if (known.name == name) o = &known;
        if (!o) throw Failure(cmd.words + ": unknown option --" + name);
        if (o->takesValue && !inlineValue) {
            if (i + 1 >= args.size()) throw Failure(cmd.words + ": --" + name + " needs a value");
            // The next argument is taken whatever it looks like, even if it starts with "--";
            // advancing i keeps the loop from reading it a second time.
            value = args[++i];
        } else if (!o->takesValue && inlineValue) {
            throw Failure(cmd.words + ": --" + name + " takes no value");
        }
        // Catches --days= as well as --days followed by an empty argument.
        if (o->takesValue && value.empty()) throw Failure(cmd.words + ": --" + name + " needs a value");
        p.options[name].push_back(value);
    }
    // The smaller count serves as the index for the message. If ID is expected and nothing is
    // given, positionals[0] of the command names ID; if two are given, the second one is reported
    // as unexpected.
    if (p.positionals.size() != cmd.positionals.size()) {
        if (p.positionals.size() < cmd.positionals.size())
            throw Failure(cmd.words + ": " + cmd.positionals[p.positionals.size()] + " is required");
        throw Failure(cmd.words + ": unexpected argument " + p.positionals[cmd.positionals.size()]);
    }
    return p;
}

}  // namespace

int Run(const std::vector<std::string>& args, const std::function<ServiceSettings()>& settings, std::ostream& out,
        std::ostream& err) {
    try {
        // Help that was asked for goes to out with status 0; help shown because the command is
        // incomplete goes to err with status 1. A lone first word such as "agent" is treated the
        // same way below.
        if (args.empty() || isHelp(args[0])) {
            printHelp(args.empty() ? err : out, "");
            return args.empty() ? 1 : 0;
        }
        const Command* cmd = nullptr;
        size_t used = 0;
        for (const auto& c : commands()) {
            const bool two = c.words.find(' ') != std::string::npos;
            const std::string said = two && args.size() > 1 ? args[0] + " " + args[1] : args[0];
            if (c.words == said) cmd = &c, used = two ? 2 : 1;
        }
        if (!cmd) {
            bool noun = false;
            for (const auto& c : commands()) noun = noun || c.words.rfind(args[0] + " ", 0) == 0;
            if (noun && (args.size() == 1 || isHelp(args[1]))) {
                printHelp(args.size() == 1 ? err : out, args[0]);
                return args.size() == 1 ? 1 : 0;
            }
            // args[1] exists when noun is true, because a lone first word has already returned
            // above.
            const std::string what = noun ? args[0] + " " + args[1] : args[0];
            throw Failure("unknown command " + what + " (see tq-service admin --help)");
        }
        const std::vector<std::string> rest(args.begin() + static_cast<long>(used), args.end());
        // Checked before parse, so help works while required arguments are still missing. It looks
        // at each remaining argument, including one meant as an option's value.
        for (const auto& a : rest)
            if (isHelp(a)) {
                printHelp(out, cmd->words);
                return 0;
            }
        Context ctx(settings, out, err);
        // parse is evaluated before the handler is entered, so a malformed command line fails with
        // no settings read and no store opened.
        cmd->run(ctx, parse(*cmd, rest));
        return 0;
    } catch (const std::exception& e) {
        err << "tq-service admin: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace tq::service::admin
