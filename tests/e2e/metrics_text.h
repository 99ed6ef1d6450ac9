// A "/metrics" answer read the way a scraper reads it: parsed whole by the
// Prometheus client library's own text parser (Debian's python3 package),
// then looked up by name and labels. The test thread uses these.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/shell.h"

namespace tq::test {

// Every sample of the text as {"name": [[labels, value], ...]}, as the
// parser read it; a text it refuses fails the test. `dir` holds the
// parser's input file.
inline nlohmann::json ParseMetrics(const std::string& text, const std::string& dir) {
    const std::string file = dir + "/parse.txt";
    std::ofstream(file) << text;
    const std::string out = Shell(
        "/usr/bin/python3 -c '"
        "import sys, json\n"
        "from prometheus_client.parser import text_string_to_metric_families as families\n"
        "out = {}\n"
        "for f in families(sys.stdin.read()):\n"
        "    for s in f.samples: out.setdefault(s.name, []).append([s.labels, s.value])\n"
        "print(json.dumps(out))' < '" + file + "' 2>&1").out;
    try {
        return nlohmann::json::parse(out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "the parser refused the answer: " << out << "\n" << text;
        return nlohmann::json::object();
    }
}

// The value of the sample `name` whose labels include `labels`; -1 when absent.
inline double SampleValue(const nlohmann::json& samples, const std::string& name, const nlohmann::json& labels = {}) {
    if (!samples.contains(name)) return -1;
    for (const auto& s : samples[name]) {
        bool match = true;
        for (auto it = labels.begin(); it != labels.end(); ++it) match = match && s[0].value(it.key(), "") == it.value();
        if (match) return s[1].get<double>();
    }
    return -1;
}

}  // namespace tq::test
