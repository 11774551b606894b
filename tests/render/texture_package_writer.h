// Writes ".t000" texture package files for tests: the tagged block with its
// entries and names, then each entry's texel data at a chosen file position.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "render/texture_package.h"
#include "runtime/versioned_block.h"

namespace render_test {

struct PackageEntrySource {
    std::string name;
    render::TexturePackageEntry entry;  // data and dataSize are filled in
    std::vector<uint8_t> data;
    uint64_t position = 0;       // file position of the data; 0: right after the previous
    int64_t dataSizeChange = 0;  // added to the stored size (cut or overlong entries)
};

inline std::vector<uint8_t> TexturePackageFile(std::vector<PackageEntrySource> sources) {
    using render::TexturePackageBlock;
    using render::TexturePackageEntry;
    const uint32_t n = uint32_t(sources.size());
    const uint32_t entriesAt = sizeof(TexturePackageBlock);
    const uint32_t namesAt = entriesAt + n * sizeof(TexturePackageEntry);
    uint32_t textAt = namesAt + n * 8;
    std::vector<uint8_t> block(textAt);
    for (const PackageEntrySource& s : sources) {
        block.insert(block.end(), s.name.begin(), s.name.end());
        while (block.size() % 4 != 0) block.push_back(0);
    }
    auto* header = reinterpret_cast<TexturePackageBlock*>(block.data());
    header->tag = 0x54455854;
    header->size = uint32_t(block.size());
    auto put32 = [&](uint32_t at, uint32_t v) { std::memcpy(&block[at], &v, 4); };
    // Arrays: count, then the offset from the offset field to the items.
    put32(offsetof(TexturePackageBlock, entries), n);
    put32(offsetof(TexturePackageBlock, entries) + 4,
          n == 0 ? 0 : entriesAt - uint32_t(offsetof(TexturePackageBlock, entries) + 4));
    put32(offsetof(TexturePackageBlock, names), n);
    put32(offsetof(TexturePackageBlock, names) + 4,
          n == 0 ? 0 : namesAt - uint32_t(offsetof(TexturePackageBlock, names) + 4));

    std::vector<uint8_t> file(4 + block.size());
    const uint32_t version = kTexturePackageBlockVersion;
    std::memcpy(file.data(), &version, 4);
    for (uint32_t i = 0; i < n; ++i) {
        PackageEntrySource& s = sources[i];
        const uint64_t position = s.position != 0 ? s.position : file.size();
        if (file.size() < position + s.data.size()) file.resize(position + s.data.size());
        std::memcpy(file.data() + position, s.data.data(), s.data.size());
        TexturePackageEntry e = s.entry;
        e.dataSize = uint32_t(int64_t(s.data.size()) + s.dataSizeChange);
        const uint32_t entryAt = entriesAt + i * uint32_t(sizeof(TexturePackageEntry));
        const uint32_t fieldAt = entryAt + uint32_t(offsetof(TexturePackageEntry, data));
        e.data.value = int32_t(int64_t(position) - 4 - fieldAt);
        std::memcpy(&block[entryAt], &e, sizeof(e));
        const uint32_t nameAt = namesAt + i * 8;
        put32(nameAt, uint32_t(s.name.size()));
        put32(nameAt + 4, textAt - (nameAt + 4));
        textAt += uint32_t((s.name.size() + 3) / 4 * 4);
    }
    std::memcpy(file.data() + 4, block.data(), block.size());
    return file;
}

inline bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace render_test
