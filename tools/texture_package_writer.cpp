#include "texture_package_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "render/dds_header.h"
#include "runtime/files/versioned_block.h"
#include "tool_files.h"

using namespace runtime;
using namespace render;

namespace tools {

using render::TexturePackageBlock;
using render::TexturePackageEntry;

constexpr uint64_t kCubeFaceCount = 6;

bool TextureSourceFromDds(const std::string& name, const uint8_t* dds, size_t size,
                          TexturePackageSource* out) {
    DdsInfo info;
    // Entries hold no palette, and of the block formats only the three the
    // package's readers take.
    if (!info.Parse(dds, size) || (info.flags & kDdsPalette) != 0) return false;
    if ((info.flags & kDdsBlockCompressed) != 0 && info.format != kFourCcDxt1 &&
        info.format != kFourCcDxt3 && info.format != kFourCcDxt5) {
        return false;
    }
    // The readers make a cube of the height's squares and take no other.
    if ((info.flags & kDdsCubeMap) != 0 && info.width != info.height) return false;
    // The package's readers copy every level of every face as the GPU holds
    // it, in whole blocks and at least one texel a side; the header's own
    // level sizes can say less, and an entry short of that is damaged to them.
    const int32_t levels = std::max(info.mipCount, 1);
    const uint64_t faces = (info.flags & kDdsCubeMap) != 0 ? kCubeFaceCount : 1;
    if (faces * info.LevelOffset(levels) > size - kDdsHeaderBytes) return false;
    TexturePackageSource s;
    s.name = name;
    s.entry = {};
    s.entry.width = info.width;
    s.entry.height = info.height;
    s.entry.levels = levels;
    s.entry.pixelBytes = info.pixelBytes;
    s.entry.format = info.format;
    s.entry.flags = info.flags & (render::kEntryBlockCompressed | render::kEntryCubeMap);
    s.entry.linked = render::kNoLinkedEntry;
    s.data.assign(dds + kDdsHeaderBytes, dds + size);
    *out = std::move(s);
    return true;
}

std::vector<uint8_t> TexturePackageFile(std::vector<TexturePackageSource> sources) {
    const uint32_t n = uint32_t(sources.size());
    const uint32_t entriesAt = sizeof(TexturePackageBlock);
    const uint32_t namesAt = entriesAt + n * sizeof(TexturePackageEntry);
    uint32_t textAt = namesAt + n * 8;
    std::vector<uint8_t> block(textAt);
    for (const TexturePackageSource& s : sources) {
        block.insert(block.end(), s.name.begin(), s.name.end());
        while (block.size() % 4 != 0) block.push_back(0);
    }
    auto* header = reinterpret_cast<TexturePackageBlock*>(block.data());
    header->tag = kTexturePackageTag;
    header->size = uint32_t(block.size());
    auto put32 = [&](uint32_t at, uint32_t v) { std::memcpy(&block[at], &v, 4); };
    // Arrays: count, then the offset from the offset field to the items.
    const uint32_t entriesField = uint32_t(offsetof(TexturePackageBlock, entries));
    const uint32_t namesField = uint32_t(offsetof(TexturePackageBlock, names));
    put32(entriesField, n);
    put32(entriesField + 4, n == 0 ? 0 : entriesAt - (entriesField + 4));
    put32(namesField, n);
    put32(namesField + 4, n == 0 ? 0 : namesAt - (namesField + 4));

    // The version word comes first: block offset k lies at file position k + 4.
    std::vector<uint8_t> file(render::kBlockFileOffset + block.size());
    const uint32_t version = kTexturePackageBlockVersion;
    std::memcpy(file.data(), &version, 4);
    for (uint32_t i = 0; i < n; ++i) {
        const TexturePackageSource& s = sources[i];
        const uint64_t position = s.position != 0 ? s.position : file.size();
        TexturePackageEntry e = s.entry;
        const int64_t dataSize = int64_t(s.data.size()) + s.dataSizeChange;
        const uint32_t entryAt = entriesAt + i * uint32_t(sizeof(TexturePackageEntry));
        const uint32_t fieldAt = entryAt + uint32_t(offsetof(TexturePackageEntry, data));
        const int64_t offset = int64_t(position) - render::kBlockFileOffset - fieldAt;
        // Sizes and relative offsets are 32-bit: data they cannot reach
        // gives no package.
        if (dataSize < 0 || dataSize > int64_t(UINT32_MAX) || offset > INT32_MAX) return {};
        if (file.size() < position + s.data.size()) file.resize(position + s.data.size());
        if (!s.data.empty()) std::memcpy(file.data() + position, s.data.data(), s.data.size());
        e.dataSize = uint32_t(dataSize);
        e.data.value = int32_t(offset);
        std::memcpy(&block[entryAt], &e, sizeof(e));
        const uint32_t nameAt = namesAt + i * 8;
        put32(nameAt, uint32_t(s.name.size()));
        put32(nameAt + 4, textAt - (nameAt + 4));
        textAt += uint32_t((s.name.size() + 3) / 4 * 4);
    }
    std::memcpy(file.data() + render::kBlockFileOffset, block.data(), block.size());
    return file;
}

bool WriteTexturePackage(const std::filesystem::path& path,
                         const std::vector<TexturePackageSource>& sources, std::string* error,
                         bool makeFolders) {
    const std::vector<uint8_t> file = TexturePackageFile(sources);
    if (file.empty()) {
        if (error != nullptr) *error = "an entry's data lies beyond its 32-bit offset or size";
        return false;
    }
    return WriteFile(path, file.data(), file.size(), error, makeFolders);
}

}  // namespace tools
