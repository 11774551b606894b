// Opens arbitrary bytes as a zip archive (with a password, so encrypted
// entries are tried too), lists every entry and extracts each one inflated,
// raw and in small pieces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shell/zip/zip_reader.h"

using namespace shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    ZipHandle* zip = UnzipOpenMemory(data, static_cast<uint32_t>(size), "password");
    if (zip == nullptr) return 0;
    ZipEntryInfo info = {};
    UnzipGetItem(zip, -1, &info);
    const int count = info.index;
    std::vector<uint8_t> buffer(1 << 16);
    for (int i = 0; i < count && i < 64; ++i) {
        if (UnzipGetItem(zip, i, &info) != kZipOk) continue;
        int index = -1;
        UnzipFindItem(zip, info.name, true, &index, nullptr);
        UnzipItemToMemory(zip, i, buffer.data(), static_cast<uint32_t>(buffer.size()));
        UnzipItemRaw(zip, i, buffer.data(), static_cast<uint32_t>(buffer.size()));
        for (int piece = 0; piece < 8; ++piece) {
            if (UnzipItemToMemory(zip, i, buffer.data(), 100) != kZipMore) break;
        }
    }
    UnzipClose(zip);
    return 0;
}
