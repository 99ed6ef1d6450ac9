#include "util/build_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/hex.h"

// Build values arrive hex-encoded so that any bytes survive the compiler's
// command line (see src/util/CMakeLists.txt).
#ifndef TQ_CELL_KEY_HEX
#define TQ_CELL_KEY_HEX ""
#endif
#ifndef TQ_ROOT_CERT_PEM_HEX
#define TQ_ROOT_CERT_PEM_HEX ""
#endif

namespace tq::util {

std::string CellKey() {
    if (const char* env = std::getenv("TQ_CELL_KEY"); env && *env) return env;
    return HexDecode(TQ_CELL_KEY_HEX);
}

std::string TrustedRootPem() {
    if (const char* path = std::getenv("TQ_ROOT_CERT_FILE"); path && *path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return HexDecode(TQ_ROOT_CERT_PEM_HEX);
}

}  // namespace tq::util
