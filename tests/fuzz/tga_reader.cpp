// Feeds arbitrary bytes to the TGA reader in each of its modes, then uses
// what it loaded: packets kept from the file expand, re-encode and write back.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "render/image_buffer.h"
#include "render/tga_file.h"
#include "runtime/base/mspace.h"
#include "runtime/files/memory_stream.h"

using namespace runtime;
using namespace render;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TgaImageInfo info;
    if (!ImageBuffer::ReadTgaHeader(data, size, &info)) return 0;
    for (const uint32_t flags : {0u, kLoadExpandRle, kLoadHeaderOnly}) {
        ImageBuffer image;
        if (image.LoadFromMemory(data, size, flags) && (flags & kLoadHeaderOnly) == 0) {
            if (image.pixelType == kPixelsRle) {
                MemoryStream kept;
                image.WriteTga(kept);
                image.ExpandRle();
            }
            image.FlipVertical();
            image.CompressRle();
            uint8_t* encoded = nullptr;
            size_t encodedSize = 0;
            if (image.EncodeTgaToMemory(&encoded, &encodedSize)) {
                ImageBuffer again;
                again.LoadFromMemory(encoded, encodedSize, kLoadExpandRle);
                again.Free();
                MemFree(encoded);
            }
        }
        image.Free();
    }
    return 0;
}
