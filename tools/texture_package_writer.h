// Writes ".t000" texture packages: the tagged block with its entries and
// names, then each entry's texel data (every level of every face, packed
// as in a DDS file) at its file position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "render/texture_package.h"

using namespace render;

namespace tools {

// The block's tag word (not checked by the reader).
constexpr uint32_t kTexturePackageTag = 0x54455854;

struct TexturePackageSource {
    std::string name;
    render::TexturePackageEntry entry;  // data and dataSize are filled in
    std::vector<uint8_t> data;
    uint64_t position = 0;       // file position of the data; 0: right after the previous
    int64_t dataSizeChange = 0;  // added to the stored size (for damaged test files)
};

// An entry from a DDS file's bytes; false when the header cannot be parsed,
// the file holds a palette, its blocks are of a format other than DXT1,
// DXT3 and DXT5, it is a cube map whose faces are not square, or its data is
// shorter than the levels of all its faces.
bool TextureSourceFromDds(const std::string& name, const uint8_t* dds, size_t size,
                          TexturePackageSource* out);

// The whole file; empty when an entry's data lies where its 32-bit offset
// or size cannot reach it.
std::vector<uint8_t> TexturePackageFile(std::vector<TexturePackageSource> sources);

// Writes the file as tools::WriteFile does; false also for an empty file
// (data its offsets cannot reach), with *error (when given) saying why.
bool WriteTexturePackage(const std::filesystem::path& path,
                         const std::vector<TexturePackageSource>& sources,
                         std::string* error = nullptr, bool makeFolders = false);

}  // namespace tools
