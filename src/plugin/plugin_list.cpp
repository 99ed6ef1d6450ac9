/*
 * Reads the plugin list and builds the command line that hands a plugin its own entry. NewPlugin
 * keeps the mapping found under the header, and launching later passes entries of it to
 * CommandLine. That writes the entry as YAML through the two mutually recursive emit functions and
 * encodes it in base64, so that a text of several lines travels as a single argument.
 */
#include <map>
#include <stdexcept>
#include <utility>

#include "plugin/plugin.h"
#include "util/base64.h"
#include "util/files.h"

namespace tq::plugin {

namespace {

void emit(YAML::Emitter& out, const YAML::Node& n);

void emitMap(YAML::Emitter& out, const YAML::Node& n) {
    // Sorted by building a map: assigning a YAML::Node would overwrite the
    // node it refers to, so nodes are never sorted in place.
    std::map<std::string, YAML::Node> items;
    // `emplace` keeps the first of two equal keys, so a repeated key is written once, with its
    // earlier value.
    for (const auto& kv : n) items.emplace(kv.first.Scalar(), kv.second);
    out << YAML::BeginMap;
    for (const auto& [key, value] : items) {
        out << YAML::Key << key << YAML::Value;
        emit(out, value);
    }
    out << YAML::EndMap;
}

void emit(YAML::Emitter& out, const YAML::Node& n) {
    switch (n.Type()) {
    case YAML::NodeType::Map: return emitMap(out, n);
    case YAML::NodeType::Sequence:
        out << YAML::BeginSeq;
        for (const auto& item : n) emit(out, item);
        out << YAML::EndSeq;
        return;
    case YAML::NodeType::Scalar:
        // A quoted text stays quoted so that it reads back as text.
        if (n.Tag() == "!") out << YAML::DoubleQuoted;
        out << n.Scalar();
        return;
    // Null and undefined nodes are both written as a YAML null.
    default: out << YAML::Null; return;
    }
}

}  // namespace

std::shared_ptr<Plugin> Plugin::NewPlugin(const std::string& header) {
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<Plugin> p(new Plugin());
    p->HEADER_PLUGIN = header;
    const std::vector<char> bytes = util::ReadFile("plugins.yml");
    YAML::Node root = YAML::Load(std::string(bytes.begin(), bytes.end()));
    // An empty file parses as null and passes this check; it then fails below with the header
    // error, as a missing header does.
    if (!root.IsMap() && !root.IsNull()) throw std::runtime_error("yaml: plugins.yml is not a mapping");
    YAML::Node list = root.IsMap() ? root[header] : YAML::Node();
    if (!list.IsDefined() || !list.IsMap()) throw std::runtime_error("invalid plugin header." + header);
    p->Content = list;
    return p;
}

std::string EntryYAML(const YAML::Node& entry) {
    YAML::Emitter out;
    out.SetMapFormat(YAML::Block);
    out.SetSeqFormat(YAML::Block);
    emit(out, entry);
    return std::string(out.c_str()) + "\n";
}

std::vector<std::string> CommandLine(const std::string& command, const YAML::Node& entry) {
    std::vector<std::string> words;
    size_t from = 0;
    // Empty words are kept: "run  -v" with two spaces gives "run", "" and "-v", and an empty
    // command gives one empty word. Quotes have no special meaning, so an argument cannot contain
    // a space.
    for (;;) {
        size_t at = command.find(' ', from);
        words.push_back(command.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    words.push_back("-plg");
    words.push_back(util::Base64Encode(EntryYAML(entry)));
    return words;
}

}  // namespace tq::plugin
