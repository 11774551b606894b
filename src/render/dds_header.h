// DirectDraw Surface headers: the 4-byte magic and the 124-byte DDS_HEADER in
// front of textures stored ready for the GPU, followed by the mip levels face
// after face (six faces for a cube map).
#pragma once

#include "render/render_namespace.h"

#include <cstddef>
#include <cstdint>

namespace render {

constexpr size_t kDdsHeaderBytes = 128;
constexpr uint32_t kDdsPaletteBytes = 1024;
// No chain of a 32-bit size has more levels.
constexpr int32_t kDdsMaxMipCount = 32;

// Direct3D format numbers, and the FourCC codes of the block formats.
constexpr uint32_t kD3dR8G8B8 = 20;
constexpr uint32_t kD3dA8R8G8B8 = 21;
constexpr uint32_t kD3dX8R8G8B8 = 22;
constexpr uint32_t kD3dP8 = 41;
constexpr uint32_t kD3dL8 = 50;
constexpr uint32_t kD3dA8L8 = 51;
constexpr uint32_t kD3dL16 = 81;
constexpr uint32_t FourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
constexpr uint32_t kFourCcDxt1 = FourCC('D', 'X', 'T', '1');
constexpr uint32_t kFourCcDxt3 = FourCC('D', 'X', 'T', '3');
constexpr uint32_t kFourCcDxt5 = FourCC('D', 'X', 'T', '5');
constexpr uint32_t kFourCcEtc1 = FourCC('E', 'T', 'C', '1');

// DdsInfo flags.
constexpr int32_t kDdsAlpha = 1;
constexpr int32_t kDdsBlockCompressed = 2;
constexpr int32_t kDdsCubeMap = 4;
constexpr int32_t kDdsPalette = 8;

struct DdsInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t mipCount = 0;
    int32_t pixelBytes = 0;  // per 4x4 block for block-compressed formats
    uint32_t format = 0;
    int32_t flags = 0;

    // Fills the fields (ORing into flags) from DDS data of size bytes; false
    // for another format, or when the header or the whole mip chain (with
    // the palette) lies beyond the data.
    bool Parse(const uint8_t* header, size_t size);
    // Bytes of one level of one face. Sizes, offsets and the chain size
    // past 64 bits are UINT64_MAX.
    uint64_t MipSize(int32_t level) const;
    // A level's width and height, at least 1, and its bytes from that size
    // (what the GPU's level holds; MipSize counts a dimension shifted to 0
    // as an empty level).
    uint32_t LevelWidth(int32_t level) const;
    uint32_t LevelHeight(int32_t level) const;
    uint64_t LevelBytes(int32_t level) const;
    // Byte offset of a level, or of a level of a cube face, in the data
    // after the header (faces one after another, each with all its levels).
    uint64_t LevelOffset(int32_t level) const;
    uint64_t FaceLevelOffset(int32_t face, int32_t level) const;
};

struct DdsHeader {
    // Writes the 128 header bytes; true when a mip count was written. A
    // single level is written (and left in info) as 0.
    static bool Build(DdsInfo& info, uint8_t* out128);
    static uint64_t MipChainSize(const DdsInfo& info);
    static const uint8_t* Data(const uint8_t* header) { return header + kDdsHeaderBytes; }
};

}  // namespace render
