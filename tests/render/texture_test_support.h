// Reading texture levels back from the headless device as packed bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gpu/gpu.h"

namespace render_test {

// Block formats store 4 x 4 texels at a time, so both the row size and the row count of a level
// must be worked out in blocks. PackedRowBytes and LevelBytes share this test to stay in step.
inline bool IsBlockFormat(platform::gpu::Format f) {
    using platform::gpu::Format;
    return f == Format::Dxt1 || f == Format::Dxt3 || f == Format::Dxt5;
}

inline uint32_t PackedRowBytes(const platform::gpu::SurfaceDesc& desc) {
    using platform::gpu::Format;
    // Part blocks round up: a level 5 texels wide has (5 + 3) / 4 = 2 blocks, so 16 bytes a row in
    // Dxt1 and 32 in the other two.
    if (IsBlockFormat(desc.format))
        return (desc.width + 3) / 4 * (desc.format == Format::Dxt1 ? 8 : 16);
    switch (desc.format) {
        case Format::A8:
        case Format::L8:
            return desc.width;
        case Format::A8L8:
        case Format::L16:
        case Format::A4R4G4B4:
            return desc.width * 2;
        case Format::R8G8B8:
            return desc.width * 3;
        // Formats not listed above count as four bytes a texel, so one of another size needs its
        // own case before LevelBytes can read it.
        default:
            return desc.width * 4;
    }
}

// The packed bytes of a level of a 2D texture (face < 0) or of a cube face.
inline std::vector<uint8_t> LevelBytes(platform::gpu::BaseTexture* base, uint32_t level,
                                       int face = -1) {
    namespace gpu = platform::gpu;
    gpu::SurfaceDesc desc = {};
    gpu::LockedRect locked = {};
    std::vector<uint8_t> out;
    gpu::Result r;
    // A null texture or a failed lock gives an empty vector.
    if (base == nullptr) return out;
    if (face < 0) {
        auto* t = static_cast<gpu::Texture*>(base);
        t->GetLevelDesc(level, &desc);
        r = t->LockRect(level, &locked, nullptr, gpu::kLockReadOnly);
    } else {
        auto* t = static_cast<gpu::CubeTexture*>(base);
        t->GetLevelDesc(level, &desc);
        r = t->LockRect(gpu::CubeFace(face), level, &locked, nullptr, gpu::kLockReadOnly);
    }
    if (gpu::Failed(r)) return out;
    const uint32_t rows = IsBlockFormat(desc.format) ? (desc.height + 3) / 4 : desc.height;
    const uint32_t rowBytes = PackedRowBytes(desc);
    for (uint32_t y = 0; y < rows; ++y) {
        // Locked rows lie pitch bytes apart, which can be more than rowBytes; copying row by row
        // drops the padding.
        const auto* row = static_cast<const uint8_t*>(locked.bits) + size_t(y) * locked.pitch;
        out.insert(out.end(), row, row + rowBytes);
    }
    if (face < 0)
        static_cast<gpu::Texture*>(base)->UnlockRect(level);
    else
        static_cast<gpu::CubeTexture*>(base)->UnlockRect(gpu::CubeFace(face), level);
    return out;
}

}  // namespace render_test
