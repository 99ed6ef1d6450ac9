// Extraction of a gzip-compressed tar archive beside itself. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/build_settings.h"

namespace tq::util {

// Regular files are written (0700) to the archive's folder under fileName,
// whatever their own names; folder entries are created one level at a time
// and fail when present; absolute or climbing names are skipped; other entry
// types fail with "ExtractTarGz: uknown type: <flag> in <name>". Returns the
// extracted file's path, empty when there was none. More than maxBytes
// written in all fails the extraction. A failed extraction removes the file
// and folders it made. Throws std::runtime_error.
std::string Decompress(const std::string& archivePath, const std::string& fileName,
                       uint64_t maxBytes = MaxUnpackedBytes());

}  // namespace tq::util
