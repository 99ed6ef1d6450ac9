// The record of a wire audit: what each process of a scenario wrote (log
// lines of standard output and standard error), the HTTP answers it gave
// and the control messages that passed, each normalised (times, ids,
// ports, durations, named values such as folders, and whether a socket that
// ended was closed or reset, which is a race of its two ends) and kept as
// a sorted multiset per section, since tasks running side by side may
// write in any order.
// The record is compared with its golden file in tests/e2e/golden/; with
// TQ_AUDIT_REGENERATE=1 the golden file is written instead. Used by one
// test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tq::test {

class WireAudit {
public:
    // A value of this run (a port, a folder, the version) written as `name`.
    void Name(const std::string& value, const std::string& name) {
        if (!value.empty()) names_.emplace_back(value, "<" + name + ">");
    }
    // Leaves out the lines of the process `role` (both of its sections)
    // that hold `text`: a line the scenario writes or not by a race of two
    // ends, which the caller names.
    void LeaveOut(const std::string& role, const std::string& text) { leftOut_.emplace_back(role, text); }
    // Lines of one section (a process's output, answers, messages).
    void Add(const std::string& section, const std::string& text) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) sections_[section].push_back(line);
    }

    // Compares the normalised record with the golden file of `scenario`,
    // or writes it when TQ_AUDIT_REGENERATE=1.
    void Check(const std::string& scenario) {
        const std::string record = normalised();
        const auto path = std::filesystem::path(TQ_SOURCE_DIR) / "tests/e2e/golden/wire_audit" / (scenario + ".txt");
        const char* regenerate = std::getenv("TQ_AUDIT_REGENERATE");
        if (regenerate && std::string(regenerate) == "1") {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << record;
            return;
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << "no golden file " << path << " (TQ_AUDIT_REGENERATE=1 writes it)";
        std::stringstream golden;
        golden << in.rdbuf();
        EXPECT_TRUE(golden.str() == record) << difference(golden.str(), record);
    }

private:
    // The ids of ten letters and digits the roles draw for binds and
    // sessions, learnt from where they are named: the control messages'
    // fields and the log lines' "bind"/"session" words.
    static std::set<std::string> ids(const std::string& all) {
        static const std::regex named(
            R"((?:"a[23]":"|"a6":"|(?:bind|session)[A-Za-z]*\W{1,4})([A-Za-z0-9]{10}))");
        std::set<std::string> out;
        for (std::sregex_iterator it(all.begin(), all.end(), named), end; it != end; ++it) out.insert((*it)[1]);
        return out;
    }
    std::string normalise(std::string line, const std::vector<std::pair<std::string, std::string>>& names) const {
        static const std::vector<std::pair<std::regex, std::string>> times = {
            {std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"), "<time>"},
            {std::regex(R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})?)"), "<time>"},
        };
        static const std::vector<std::pair<std::regex, std::string>> rest = {
            {std::regex(R"((127\.0\.0\.1|\[::1\]|localhost):\d+)"), "$1:<port>"},
            {std::regex(R"(\b\d+(\.\d+)?(ns|us|µs|ms|s|m|h)\b)"), "<duration>"},
            {std::regex(R"(thread#\d+)"), "thread#<n>"},
            // Which end of a connection that ends closes first is a race:
            // a read fails on the closed socket or finds it reset.
            {std::regex(R"(use of closed network connection|connection reset by peer)"), "<closed or reset>"},
        };
        for (const auto& [re, with] : times) line = std::regex_replace(line, re, with);
        for (const auto& [value, name] : names)
            for (size_t at; (at = line.find(value)) != std::string::npos;) line.replace(at, value.size(), name);
        for (const auto& [re, with] : rest) line = std::regex_replace(line, re, with);
        const std::string raced = std::regex_replace(line, racingEnd(), "[$1$2 reading ended ($3)]");
        // The two texts space their ids apart differently.
        return raced == line ? line : std::regex_replace(raced, std::regex(" {2,}"), " ");
    }
    // A reader whose session the other direction tears down meanwhile
    // reads the end of stream, or fails on the socket closed under it: one
    // line of two texts, spaced alike (the failure's copy on standard error
    // is left out).
    static const std::regex& racingEnd() {
        static const std::regex re(
            R"(\[(?:EOF occurred in ([\w ]+?) reading\.|exception occurred in ([\w ]+?) reading\. err: read tcp \S+ <closed or reset>)\s*\((.*)\)\])");
        return re;
    }
    std::string normalised() const {
        std::string all;
        for (const auto& [_, lines] : sections_)
            for (const auto& l : lines) all += l + "\n";
        auto names = names_;
        for (const auto& id : ids(all)) names.emplace_back(id, "<id>");
        // The longest first, so that no value is replaced inside another.
        std::stable_sort(names.begin(), names.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        std::string out;
        for (const auto& [section, lines] : sections_) {
            std::vector<std::string> sorted;
            const bool stderrCopy = section.size() > 7 && section.compare(section.size() - 7, 7, " stderr") == 0;
            for (const auto& l : lines) {
                if (leftOut(section, l)) continue;
                std::string n = normalise(l, names);
                if (!(stderrCopy && n.find(" reading ended (") != std::string::npos)) sorted.push_back(std::move(n));
            }
            std::sort(sorted.begin(), sorted.end());
            out += "== " + section + "\n";
            for (const auto& l : sorted) out += l + "\n";
        }
        return out;
    }
    // The lines only in the golden file and only in this run, per section.
    static std::string difference(const std::string& golden, const std::string& record) {
        auto parse = [](const std::string& text) {
            std::map<std::string, std::multiset<std::string>> s;
            std::string section;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("== ", 0) == 0) section = line.substr(3);
                else s[section].insert(line);
            }
            return s;
        };
        auto g = parse(golden), r = parse(record);
        std::ostringstream out;
        for (const auto& side : {std::make_pair(&g, &r), std::make_pair(&r, &g)}) {
            out << (side.first == &g ? "only in the golden file:\n" : "only in this run:\n");
            for (const auto& [section, lines] : *side.first) {
                std::vector<std::string> only;
                const auto& other = (*side.second)[section];
                std::set_difference(lines.begin(), lines.end(), other.begin(), other.end(), std::back_inserter(only));
                for (const auto& l : only) out << "  [" << section << "] " << l << "\n";
            }
        }
        return out.str();
    }

    bool leftOut(const std::string& section, const std::string& line) const {
        for (const auto& [role, text] : leftOut_)
            if ((section == role + " stdout" || section == role + " stderr") && line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::vector<std::pair<std::string, std::string>> names_;
    std::vector<std::pair<std::string, std::string>> leftOut_;
    std::map<std::string, std::vector<std::string>> sections_;
};

}  // namespace tq::test
