#include "conf/cert_commands_files.h"

#include "util/files.h"

namespace tq::conf {

std::string ReadText(const std::string& path) {
    std::vector<char> bytes = util::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace tq::conf
