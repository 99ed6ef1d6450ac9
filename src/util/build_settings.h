// Settings that have no flag: values fixed at build time (see
// cmake/settings.cmake) that an environment variable may override. Any thread.
#pragma once

#include <string>

namespace tq::util {

// The 16 key bytes of the cell cipher: $TQ_CELL_KEY, else the build value.
std::string CellKey();

// PEM text of the trusted root: the file named by $TQ_ROOT_CERT_FILE, else
// the build's; empty when neither gives one.
std::string TrustedRootPem();

}  // namespace tq::util
