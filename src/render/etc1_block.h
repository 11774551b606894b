// ETC1 blocks (OES_compressed_ETC1_RGB8_texture): 8 bytes hold 4x4 R, G, B
// pixels as two sub-blocks, each a base colour and a table of modifiers.
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace render {

namespace Etc1 {
// Decodes the ETC1 block whose first four bytes form the big-endian word
// high and whose last four form low into the 4x4 pixels at columns x..x+3
// and rows y..y+3 of an R, G, B image of rowPixels pixels per row; returns
// x + 4.
int32_t DecodeBlock(uint32_t high, uint32_t low, uint8_t* rgb, int32_t rowPixels, int32_t x,
                    int32_t y);
}  // namespace Etc1

}  // namespace render
