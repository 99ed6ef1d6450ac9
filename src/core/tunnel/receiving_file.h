// The file that receives a transfer's data, on either side of a transfer.
// A transfer never writes into a file that has data or that another
// transfer holds: it takes a name of its own, created exclusively. Any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/tunnel/stream_intr.h"

namespace tq::core {

// The name that receives a transfer when the named file has data already:
// the name, "_" and the Unix seconds.
std::string TimestampName(const std::string& name, int64_t unixSeconds);

struct ReceivingFile {
    std::shared_ptr<FileStream> file;
    std::optional<std::string> renamed;  // the name written instead, when the file had data or was in use
    bool created = false;                // the file did not exist before
};

// Opens `name` with the open(2) flags given: the descriptor, or -1 with
// errno set. It may throw to refuse a name.
using OpenName = std::function<int(const std::string& name, int flags)>;

// The named file, created when missing, when it is empty and no other
// transfer holds it; else the timestamp name, or the first free one of
// name_<seconds>_1, _2, ... when a transfer of the same second took it.
// The file is held (an exclusive lock) until it is closed. Throws FileError.
ReceivingFile OpenReceiving(const std::string& name, int64_t unixSeconds, const OpenName& open);

// Removes `name` (relative to the directory `dir`, or AT_FDCWD) when the
// transfer made it and it still names the file the transfer has open: a
// transfer that failed leaves no file of its own behind. Call it before
// the file is closed.
void RemoveMade(int dir, const std::string& name, const ReceivingFile& f);

}  // namespace tq::core
