// Feeds arbitrary bytes to the WebP decoder: the header first, then (for
// pictures of a bounded size) the whole picture with and without alpha.
#include <cstddef>
#include <cstdint>

#include "render/image_buffer.h"

using namespace render;

namespace {

constexpr uint64_t kMaxPixels = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ImageBuffer header;
    if (!header.DecodeWebp(data, size, kLoadHeaderOnly)) return 0;
    if (static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height) > kMaxPixels)
        return 0;
    ImageBuffer image;
    image.DecodeWebp(data, size, (size & 1) != 0 ? kLoadAddAlpha : 0);
    image.Free();
    return 0;
}
