// Release-archive extraction on tar archives built from the input (entries
// of any type flag, name and content, so that every branch of the extractor
// is reached) or on the input's raw bytes: it extracts or fails with an
// error, and writes nothing outside the archive's folder.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "util/decompress.h"

namespace fs = std::filesystem;

namespace {

// <tmp>/tq-tar-fuzz-<pid>/box/ holds the archive; its parent must stay empty.
const fs::path& box() {
    // Never destroyed, so that the exit handler may still read it.
    static const fs::path* dir = [] {
        auto* d = new fs::path(fs::temp_directory_path() / ("tq-tar-fuzz-" + std::to_string(::getpid())) / "box");
        fs::create_directories(*d);
        std::atexit([] { fs::remove_all(box().parent_path()); });
        return d;
    }();
    return *dir;
}

// One ustar header block with a valid checksum.
std::string header(const std::string& name, char type, size_t size) {
    std::string h(512, '\0');
    h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    h.replace(100, 7, "0000644");
    std::snprintf(&h[124], 12, "%011zo", size);
    h.replace(136, 11, "00000000000");
    h[156] = type;
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}

// Entries of [type][name length][name][content length][content]...
std::string tarOf(const uint8_t* data, size_t size) {
    std::string tar;
    size_t i = 0;
    auto take = [&](size_t n) {
        std::string s(reinterpret_cast<const char*>(data) + i, std::min(n, size - i));
        i += s.size();
        return s;
    };
    while (i + 2 <= size) {
        const char type = static_cast<char>(data[i++]);
        const std::string name = take(data[i++] % 101);
        const std::string content = i < size ? take(data[i++]) : "";
        tar += header(name, type, content.size()) + content;
        tar.append((512 - content.size() % 512) % 512, '\0');
    }
    return tar + std::string(1024, '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path archive = box() / "release.tgz";
    gzFile gz = gzopen(archive.c_str(), "wb");
    if (!gz) std::abort();
    const bool raw = size > 0 && data[0] == 'R';
    const std::string bytes = raw ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : tarOf(data, size);
    if (!bytes.empty() && gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size()))
        std::abort();
    gzclose(gz);
    try {
        tq::util::Decompress(archive.string(), "agent");
    } catch (const std::runtime_error&) {
    }
    for (const auto& e : fs::directory_iterator(box().parent_path()))
        if (e.path() != box()) std::abort();
    for (const auto& e : fs::directory_iterator(box())) fs::remove_all(e.path());
    return 0;
}
