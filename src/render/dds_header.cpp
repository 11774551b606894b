/*
 * Reads and writes the header of DDS textures and works out where each mip level lies in the data
 * behind it. Parse fills a DdsInfo from a header and accepts it only if the data holds the chain
 * that MipChainSize adds up from MipSize. The offset methods add up LevelBytes instead, which
 * never lets a side fall below 1. Build goes the other way, from a DdsInfo to 128 header bytes,
 * and adjusts the info as it does so. Size sums and products stay at UINT64_MAX when they
 * overflow.
 */
#include "render/dds_header.h"

#include <algorithm>
#include <cstring>

#include "runtime/files/little_endian.h"

namespace render {

namespace {

// Header byte offsets.
constexpr size_t kOffSize = 4;
constexpr size_t kOffFlags = 8;
constexpr size_t kOffHeight = 12;
constexpr size_t kOffWidth = 16;
constexpr size_t kOffMipCount = 28;
constexpr size_t kOffFormatSize = 76;
constexpr size_t kOffFormatFlags = 80;
constexpr size_t kOffFourCc = 84;
constexpr size_t kOffBitCount = 88;
constexpr size_t kOffMasks = 92;
constexpr size_t kOffCaps = 108;
constexpr size_t kOffCaps2 = 112;

constexpr uint32_t kDdsMagic = FourCC('D', 'D', 'S', ' ');
constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kFormatRecordSize = 32;
constexpr uint32_t kHeaderFlags = 0x1007;  // caps, height, width, pixel format
constexpr uint32_t kHeaderFlagMipCount = 0x20000;
constexpr uint32_t kCapsTexture = 0x1000;
constexpr uint32_t kCapsComplex = 0x8;
constexpr uint32_t kCaps2CubeMap = 0x200;
// The cube map bit 0x200 together with the six face bits 0x400 to 0x8000.
constexpr uint32_t kCaps2AllFaces = 0xFE00;

// Pixel format flags.
constexpr uint32_t kPfAlphaPixels = 0x1;
constexpr uint32_t kPfFourCc = 0x4;
constexpr uint32_t kPfPaletteIndexed8 = 0x20;
constexpr uint32_t kPfRgb = 0x40;
constexpr uint32_t kPfLuminance = 0x20000;

constexpr int32_t kCubeFaces = 6;

struct FormatRecord {
    uint32_t format;
    uint32_t formatFlags;
    uint32_t bitCount;
    uint32_t masks[4];  // R, G, B, A
};

// Used by Build alone; Parse recognises formats by its own tests, so a new format needs a change
// in both.
constexpr FormatRecord kFormats[] = {
    {kD3dR8G8B8, kPfRgb, 24, {0xFF0000, 0xFF00, 0xFF, 0}},
    {kD3dA8R8G8B8, kPfRgb | kPfAlphaPixels, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
    {kD3dX8R8G8B8, kPfRgb, 32, {0xFF0000, 0xFF00, 0xFF, 0}},
    {kD3dP8, kPfPaletteIndexed8, 8, {0, 0, 0, 0}},
    {kD3dL8, kPfLuminance, 8, {0xFF, 0, 0, 0}},
    // Eight bits, as the files this engine reads carry it.
    {kD3dA8L8, kPfLuminance | kPfAlphaPixels, 8, {0xFF, 0, 0, 0xFF00}},
    {kD3dL16, kPfLuminance, 16, {0xFFFF, 0, 0, 0}},
};

bool IsBlockFormat(uint32_t format) {
    return format == kFourCcDxt1 || format == kFourCcDxt3 || format == kFourCcDxt5 ||
           format == kFourCcEtc1;
}

// Every format other than DXT1 and ETC1 gets 16, so ask IsBlockFormat first.
int32_t BlockBytes(uint32_t format) {
    return format == kFourCcDxt1 || format == kFourCcEtc1 ? 8 : 16;
}

// Sizes past 64 bits stay at the largest value rather than wrapping round
// to a small one that some data would hold.
uint64_t SaturatedAdd(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t SaturatedMul(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// The callers multiply two sides of at most 32 bits by a small byte count, which fits in 128 bits,
// so only this last narrowing can lose anything.
uint64_t Saturated(unsigned __int128 v) {
    return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

}  // namespace

// Fields are written as they are recognised, so after a false result some may already have
// changed; use them only after true.
bool DdsInfo::Parse(const uint8_t* header, size_t size) {
    // The size test comes before the first read. It also keeps the subtraction of the header size
    // at the end from wrapping.
    if (header == nullptr || size < kDdsHeaderBytes || GetU32LE(header) != kDdsMagic) return false;
    const uint32_t w = GetU32LE(header + kOffWidth);
    const uint32_t h = GetU32LE(header + kOffHeight);
    uint32_t mips = GetU32LE(header + kOffMipCount);
    // A header without a mip count still has its top level; Build writes a single level as 0 as
    // well.
    if (mips == 0) mips = 1;
    // No texture has an empty side.
    if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX || mips > kDdsMaxMipCount) return false;
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    mipCount = static_cast<int32_t>(mips);
    if ((GetU32LE(header + kOffCaps2) & kCaps2CubeMap) != 0) flags |= kDdsCubeMap;

    const uint32_t fourCc = GetU32LE(header + kOffFourCc);
    // Any non-zero code decides for a block format, whatever the pixel format flags say.
    if (fourCc != 0) {
        if (!IsBlockFormat(fourCc)) return false;
        format = fourCc;
        pixelBytes = BlockBytes(fourCc);
        flags |= kDdsBlockCompressed;
        if (fourCc == kFourCcDxt3 || fourCc == kFourCcDxt5) flags |= kDdsAlpha;
    } else {
        const uint32_t pf = GetU32LE(header + kOffFormatFlags);
        const uint32_t bits = GetU32LE(header + kOffBitCount);
        if (pf == kPfRgb && bits == 24) {
            format = kD3dR8G8B8;
            pixelBytes = 3;
        } else if (pf == (kPfRgb | kPfAlphaPixels) && bits == 32) {
            format = kD3dA8R8G8B8;
            pixelBytes = 4;
            flags |= kDdsAlpha;
        } else if ((pf & kPfLuminance) != 0 && (pf & kPfAlphaPixels) != 0 && bits == 8) {
            format = kD3dA8L8;
            // Two bytes a pixel although the header says 8 bits; the size has to come from here
            // and not from the bit count.
            pixelBytes = 2;
            flags |= kDdsAlpha;
        } else if ((pf & kPfLuminance) != 0 && bits == 8) {
            // Reached only without the alpha bit. With the two tests swapped, A8L8 would be taken
            // for L8, as both carry 8 bits.
            format = kD3dL8;
            pixelBytes = 1;
        } else if ((pf & kPfLuminance) != 0 && bits == 16) {
            format = kD3dL16;
            pixelBytes = 2;
        } else if ((pf & kPfPaletteIndexed8) != 0 && bits == 8) {
            format = kD3dP8;
            pixelBytes = 1;
            // Makes MipChainSize count the 1024 palette bytes too.
            flags |= kDdsPalette;
        } else {
            return false;
        }
    }
    // The texture code copies every level of every face from the data.
    return DdsHeader::MipChainSize(*this) <= size - kDdsHeaderBytes;
}

// A block level counts at least 4 by 4 pixels: level 2 of an 8x8 DXT1 texture is 2x2, counted as 4
// * 4 * 8 / 16 = 8 bytes. Without blocks, level 2 of a 4x2 texture is 1x0 and gives 0.
uint64_t DdsInfo::MipSize(int32_t level) const {
    // Shifting a 32-bit value by 32 or more is undefined, hence the limit of 31.
    if (level < 0 || level > 31 || width < 0 || height < 0) return 0;
    const uint64_t w = static_cast<uint32_t>(width) >> level;
    const uint64_t h = static_cast<uint32_t>(height) >> level;
    const uint64_t bytes = static_cast<uint64_t>(std::max(pixelBytes, 0));
    if ((flags & kDdsBlockCompressed) != 0)
        return Saturated(static_cast<unsigned __int128>(std::max<uint64_t>(w, 4)) *
                         std::max<uint64_t>(h, 4) * bytes / 16);
    return Saturated(static_cast<unsigned __int128>(w) * h * bytes);
}

uint32_t DdsInfo::LevelWidth(int32_t level) const {
    if (level < 0 || level > 31 || width <= 0) return 1;
    return std::max<uint32_t>(static_cast<uint32_t>(width) >> level, 1);
}

uint32_t DdsInfo::LevelHeight(int32_t level) const {
    if (level < 0 || level > 31 || height <= 0) return 1;
    return std::max<uint32_t>(static_cast<uint32_t>(height) >> level, 1);
}

// Partial blocks count as whole ones: a 5x5 DXT1 level takes 2 * 2 blocks of 8 bytes, 32 in all.
uint64_t DdsInfo::LevelBytes(int32_t level) const {
    const uint64_t w = LevelWidth(level), h = LevelHeight(level);
    const uint64_t bytes = static_cast<uint64_t>(std::max(pixelBytes, 0));
    if ((flags & kDdsBlockCompressed) != 0)
        return Saturated(static_cast<unsigned __int128>((w + 3) / 4) * ((h + 3) / 4) * bytes);
    return Saturated(static_cast<unsigned __int128>(w) * h * bytes);
}

// Adds up the levels in front of this one, so level 0 or below gives 0. For 4x4 pixels of 4 bytes,
// level 2 starts at 64 + 16 = 80.
uint64_t DdsInfo::LevelOffset(int32_t level) const {
    uint64_t offset = 0;
    for (int32_t l = 0; l < std::min(level, kDdsMaxMipCount); ++l)
        offset = SaturatedAdd(offset, LevelBytes(l));
    return offset;
}

// The offset just past the last level is the size of one face. With three levels of 4x4 pixels at
// 4 bytes that is 64 + 16 + 4 = 84, so face 2, level 1 starts at 2 * 84 + 64 = 232.
uint64_t DdsInfo::FaceLevelOffset(int32_t face, int32_t level) const {
    // Build leaves a mipCount of 0 for a single level, which still has to count as one here.
    const int32_t levels = std::clamp(mipCount, 1, kDdsMaxMipCount);
    return SaturatedAdd(SaturatedMul(static_cast<uint64_t>(std::max(face, 0)), LevelOffset(levels)),
                        LevelOffset(level));
}

// The palette counts once, the levels once for each face: a cube of single 4x4 DXT1 levels needs 6
// * 8 = 48 bytes. A mipCount of 0 adds no levels; Parse has already made it 1.
uint64_t DdsHeader::MipChainSize(const DdsInfo& info) {
    uint64_t face = 0;
    const int32_t levels = std::min(info.mipCount, kDdsMaxMipCount);
    for (int32_t level = 0; level < levels; ++level) face = SaturatedAdd(face, info.MipSize(level));
    const uint64_t faces = (info.flags & kDdsCubeMap) != 0 ? kCubeFaces : 1;
    return SaturatedAdd((info.flags & kDdsPalette) != 0 ? kDdsPaletteBytes : 0,
                        SaturatedMul(faces, face));
}

bool DdsHeader::Build(DdsInfo& info, uint8_t* out128) {
    // The fields not written below, reserved ones included, stay 0.
    std::memset(out128, 0, kDdsHeaderBytes);
    if (info.mipCount == 1) info.mipCount = 0;
    const bool withMips = info.mipCount > 1;
    PutU32LE(out128, kDdsMagic);
    PutU32LE(out128 + kOffSize, kHeaderSize);
    PutU32LE(out128 + kOffFlags, kHeaderFlags | (withMips ? kHeaderFlagMipCount : 0));
    PutU32LE(out128 + kOffHeight, static_cast<uint32_t>(info.height));
    PutU32LE(out128 + kOffWidth, static_cast<uint32_t>(info.width));
    PutU32LE(out128 + kOffMipCount, withMips ? static_cast<uint32_t>(info.mipCount) : 0);
    PutU32LE(out128 + kOffFormatSize, kFormatRecordSize);
    if (IsBlockFormat(info.format)) {
        // The info is brought into line with its format here, so the size methods can be used on
        // it afterwards; other formats keep the caller's pixelBytes.
        info.pixelBytes = BlockBytes(info.format);
        PutU32LE(out128 + kOffFormatFlags, kPfFourCc);
        PutU32LE(out128 + kOffFourCc, info.format);
    } else {
        for (const FormatRecord& f : kFormats) {
            if (f.format != info.format) continue;
            PutU32LE(out128 + kOffFormatFlags, f.formatFlags);
            PutU32LE(out128 + kOffBitCount, f.bitCount);
            // Four words in the order red, green, blue, alpha, at offsets 92, 96, 100 and 104,
            // ending where the caps begin.
            for (int i = 0; i < 4; ++i) PutU32LE(out128 + kOffMasks + 4 * i, f.masks[i]);
            break;
        }
    }
    const bool cube = (info.flags & kDdsCubeMap) != 0;
    PutU32LE(out128 + kOffCaps, kCapsTexture | (cube ? kCapsComplex : 0));
    // A cube is declared with all six faces, matching the six that MipChainSize counts.
    PutU32LE(out128 + kOffCaps2, cube ? kCaps2AllFaces : 0);
    return withMips;
}

}  // namespace render
