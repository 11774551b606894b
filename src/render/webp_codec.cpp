#include <cfenv>
#include <cstring>

#include <webp/decode.h>
#include <webp/encode.h>

#include "render/image_buffer.h"
#include "render/render_namespace.h"
#include "runtime/base/mspace.h"

namespace render {

bool ImageBuffer::DecodeWebp(const uint8_t* data, size_t size, uint32_t flags) {
    WebPBitstreamFeatures features;
    if (data == nullptr || WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return false;
    const bool alpha = features.has_alpha != 0 || (flags & kLoadAddAlpha) != 0;
    const int32_t bytes = alpha ? 4 : 3;
    if ((flags & kLoadHeaderOnly) != 0) {
        width = features.width;
        height = features.height;
        hasAlpha = alpha;
        pixelBytes = bytes;
        pixelType = kPixels8;
        return true;
    }
    // A VP8X chunk names the canvas, and the features report its size even
    // when the image data behind it is missing. The library's parse of the
    // whole header, which refuses that, comes before storage of that size is
    // made: with no output memory it stops at the output.
    WebPDecoderConfig probe;
    if (!WebPInitDecoderConfig(&probe)) return false;
    probe.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
    probe.output.is_external_memory = 1;
    if (WebPDecode(data, size, &probe) != VP8_STATUS_INVALID_PARAM ||
        probe.output.width != features.width || probe.output.height != features.height) {
        return false;
    }
    // Decoded straight into a block of the image's own heap, which the
    // image releases like any other storage.
    const size_t rowBytes = static_cast<size_t>(features.width) * bytes;
    const size_t total = rowBytes * static_cast<size_t>(features.height);
    uint8_t* out = total > 0 ? static_cast<uint8_t*>(MemResize(nullptr, total)) : nullptr;
    if (out == nullptr) return false;
    const int stride = static_cast<int>(rowBytes);
    const uint8_t* decoded = alpha ? WebPDecodeBGRAInto(data, size, out, total, stride)
                                   : WebPDecodeBGRInto(data, size, out, total, stride);
    if (decoded == nullptr) {
        MemFree(out);
        return false;
    }
    MemFree(pixels8);
    MemFree(pixels16);
    MemFree(pixelsFloat);
    pixels16 = nullptr;
    pixelsFloat = nullptr;
    pixels8 = out;
    width = features.width;
    height = features.height;
    hasAlpha = alpha;
    pixelBytes = bytes;
    pitch = stride;
    pixelType = kPixels8;
    return true;
}

bool ImageBuffer::EncodeWebp(uint8_t** data, size_t* size, int32_t quality) const {
    *data = nullptr;
    *size = 0;
    if (pixels8 == nullptr || pixelType != kPixels8 || width <= 0 || height <= 0) return false;
    if (pixelBytes != 3 && pixelBytes != 4) return false;
    // The encoder's rate control expects round-to-nearest.
    const int rounding = std::fegetround();
    std::fesetround(FE_TONEAREST);
    uint8_t* encoded = nullptr;
    const float q = static_cast<float>(quality);
    const size_t length = pixelBytes == 4
                              ? WebPEncodeBGRA(pixels8, width, height, pitch, q, &encoded)
                              : WebPEncodeBGR(pixels8, width, height, pitch, q, &encoded);
    std::fesetround(rounding);
    if (length == 0 || encoded == nullptr) {
        WebPFree(encoded);
        return false;
    }
    // The caller frees with MemFree, so the bytes move to the thread's heap.
    uint8_t* out = static_cast<uint8_t*>(MemResize(nullptr, length));
    if (out != nullptr) std::memcpy(out, encoded, length);
    WebPFree(encoded);
    if (out == nullptr) return false;
    *data = out;
    *size = length;
    return true;
}

}  // namespace render
