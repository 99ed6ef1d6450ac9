// The files of the gw:server's side of a file transfer. Every remote name
// resolves beneath one folder (util::TransferDir(), else the working
// directory): an absolute name, a ".." step or a symbolic link that leads
// out is refused, and so is a name with a control character. Files that
// receive data are created without execute permission, an upload never
// writes into a file another upload holds, and a download waits for an
// upload that still writes its file. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/gw_server/gw_server_upload.h"
#include "core/tunnel/receiving_file.h"
#include "core/tunnel/stream_intr.h"

namespace tq::core {

// A remote name that would reach outside the transfer folder.
class TransferNameRefused : public FileError {
public:
    using FileError::FileError;
};

// The file of a download, opened for reading once no upload writes it.
// Meanwhile it blocks the caller, up to 30 s, calling `waiting` before each
// look, which may end the wait by returning false. Throws FileError (and
// TransferNameRefused) when it cannot be served.
std::shared_ptr<FileStream> OpenDownload(const std::string& folder, const std::string& name,
                                         const std::function<bool()>& waiting = {});

struct UploadTarget {
    std::shared_ptr<UploadFile> file;
    std::optional<std::string> renamed;  // the timestamp name the data goes to instead, path included
};
// The upload of `name`: the named file when it is missing or empty and no
// other upload holds it, else a timestamp name (see OpenReceiving). Throws
// FileError (and TransferNameRefused).
UploadTarget OpenUpload(const std::string& folder, const std::string& name, int64_t unixSeconds);

}  // namespace tq::core
