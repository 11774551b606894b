// Feeds arbitrary bytes to the DDS header parser and, when it accepts them,
// reads every level of every face the way texture creation copies them; ETC1
// data is decoded block by block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/dds_header.h"
#include "render/etc1_block.h"

using namespace render;

namespace {

// Keeps the ETC1 decode of one input small.
constexpr int32_t kMaxDecodedSide = 1024;

uint32_t BigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

volatile uint8_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DdsInfo info;
    if (!info.Parse(data, size)) return 0;
    const uint8_t* levels =
        DdsHeader::Data(data) + ((info.flags & kDdsPalette) != 0 ? kDdsPaletteBytes : 0);
    const int faces = (info.flags & kDdsCubeMap) != 0 ? 6 : 1;
    uint64_t offset = 0;
    uint8_t sum = 0;
    for (int face = 0; face < faces; ++face) {
        for (int32_t level = 0; level < info.mipCount; ++level) {
            const uint64_t bytes = info.MipSize(level);
            if (bytes > 0) sum ^= levels[offset] ^ levels[offset + bytes - 1];
            offset += bytes;
        }
    }
    g_sink = sum;

    if (info.format == kFourCcEtc1 && info.width <= kMaxDecodedSide &&
        info.height <= kMaxDecodedSide) {
        const int32_t blocksX = (info.width + 3) / 4, blocksY = (info.height + 3) / 4;
        if (static_cast<uint64_t>(blocksX) * blocksY * 8 <= info.MipSize(0)) {
            std::vector<uint8_t> rgb(static_cast<size_t>(blocksX) * 4 * blocksY * 4 * 3);
            const uint8_t* block = levels;
            for (int32_t by = 0; by < blocksY; ++by) {
                int32_t x = 0;
                for (int32_t bx = 0; bx < blocksX; ++bx, block += 8)
                    x = Etc1::DecodeBlock(BigEndian(block), BigEndian(block + 4), rgb.data(),
                                          blocksX * 4, x, by * 4);
            }
            if (!rgb.empty()) g_sink = rgb.back();
        }
    }
    return 0;
}
