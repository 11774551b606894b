/*
 * Holds a picture in 8-bit, 16-bit or float storage, or as kept run-length packets, and loads,
 * converts and saves it. pixelType says which storage is in use, while pixelBytes, pitch and
 * hasAlpha describe its layout, so a method that changes the storage has to update them together.
 * Loading fills pixels8 from TGA, WebP or JPEG data. Channel methods then work on pixels in place,
 * and conversions that need a new block fill it before they free the old one, so a failed
 * allocation leaves the picture as it was.
 */
#include "render/image_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/tga_file.h"
#include "runtime/base/mspace.h"
#include "runtime/files/file_system.h"
#include "runtime/files/path.h"
#include "runtime/files/win_file_stream.h"

namespace render {

namespace {

// Takes the address of the pointer so that it can be cleared too; a second release then finds null
// rather than a freed block.
void ReleaseBlock(void* slot) {
    void** p = static_cast<void**>(slot);
    MemFree(*p);
    *p = nullptr;
}

// Null means either no bytes asked for or no memory. Callers that accept empty images therefore
// test the size together with the pointer.
uint8_t* NewBlock(size_t bytes) {
    return bytes > 0 ? static_cast<uint8_t*>(MemResize(nullptr, bytes)) : nullptr;
}

// units is the number of channels in a pixel, not of bytes: float callers pass pixelBytes / 4 and
// 16-bit callers pixelBytes / 2.
bool InPixel(int32_t position, int32_t units) {
    return position >= 0 && position < units;
}

// Rows exist only in 8-bit storage: kept run-length packets (type 1) are a
// stream, usually shorter than a row.
bool HasPixelRow(const ImageBuffer& image, int32_t row) {
    return image.pixels8 != nullptr && image.pixelType == kPixels8 && row >= 0 &&
           row < image.height;
}

// The 16-bit and float storages of an image whose pixels8 takes new pixels:
// sized for the old image, they would stand beside the new size.
void ReleaseOtherStorages(ImageBuffer& image) {
    ReleaseBlock(&image.pixels16);
    ReleaseBlock(&image.pixelsFloat);
}

}  // namespace

// Resets the fields without freeing anything, so it suits fresh memory; on an image that owns
// blocks it would lose them. Free is the call for those.
void ImageBuffer::Init() {
    *this = ImageBuffer();
}

// Releases the blocks but leaves width, height and the format as they were. Methods called later
// have to go by the null pointers, not by the sizes.
void ImageBuffer::Free() {
    MemFree(pixels8);
    MemFree(pixels16);
    MemFree(pixelsFloat);
    MemFree(palette);
    pixels8 = nullptr;
    pixels16 = nullptr;
    pixelsFloat = nullptr;
    palette = nullptr;
}

// colourChannels leaves alpha out: three float colours with alpha make 4 * 4 = 16 bytes a pixel.
// The storage of the chosen type is resized and the other two are released, so one block at most
// remains.
bool ImageBuffer::Create(int32_t w, int32_t h, bool alpha, int32_t type, int32_t colourChannels) {
    width = w;
    height = h;
    hasAlpha = alpha;
    pixelType = type;
    const int32_t channels = colourChannels + (alpha ? 1 : 0);
    int32_t unit;
    switch (type) {
        case kPixels8:
            unit = 1;
            break;
        case kPixels16:
            unit = 2;
            break;
        case kPixelsFloat:
            unit = 4;
            break;
        default:
            return true;
    }
    pixelBytes = unit * channels;
    // A row too long for the pitch, or storage the heap cannot give, leaves
    // an empty image with no storage: never sizes that the storage does not
    // have (a wrapped pitch would size it far below what width says).
    const auto refuse = [this] {
        width = 0;
        height = 0;
        pitch = 0;
        ReleaseBlock(&pixels8);
        ReleaseBlock(&pixels16);
        ReleaseBlock(&pixelsFloat);
        return false;
    };
    // Worked out in 64 bits so that the check sees the true length: 600,000,000 pixels of 4 bytes
    // make 2,400,000,000, more than an int32_t holds.
    const int64_t rowBytes = int64_t{w} * pixelBytes;
    if (rowBytes > INT32_MAX) return refuse();
    pitch = static_cast<int32_t>(rowBytes);
    const size_t bytes = w > 0 && h > 0 && pitch > 0 ? static_cast<size_t>(pitch) * h : 0;
    void* storage = nullptr;
    if (type == kPixels8) {
        storage = ResizeBlock(&pixels8, bytes);
        ReleaseBlock(&pixels16);
        ReleaseBlock(&pixelsFloat);
    } else if (type == kPixels16) {
        storage = ResizeBlock(&pixels16, bytes);
        ReleaseBlock(&pixels8);
        ReleaseBlock(&pixelsFloat);
    } else {
        storage = ResizeBlock(&pixelsFloat, bytes);
        ReleaseBlock(&pixels8);
        ReleaseBlock(&pixels16);
    }
    // A null block is a failure only when bytes were wanted; an image without pixels succeeds with
    // no storage.
    if (storage == nullptr && bytes != 0) return refuse();
    return true;
}

// For kept packets pitch holds the length of the whole stream, so it must not be multiplied by the
// height.
size_t ImageBuffer::StorageBytes() const {
    if (pixelType == kPixelsRle) return pitch > 0 ? static_cast<size_t>(pitch) : 0;
    return pitch > 0 && height > 0 ? static_cast<size_t>(pitch) * height : 0;
}

// Kept run-length packets fall to the default case and are left alone.
void ImageBuffer::Clear() {
    void* storage = nullptr;
    switch (pixelType) {
        case kPixels8:
            storage = pixels8;
            break;
        case kPixels16:
            storage = pixels16;
            break;
        case kPixelsFloat:
            storage = pixelsFloat;
            break;
        default:
            return;
    }
    if (storage != nullptr) std::memset(storage, 0, StorageBytes());
}

// An empty source, or the image itself, changes nothing; the old picture is not cleared. Otherwise
// the fields and the pixels are copied, while the palette stays this image's own.
void ImageBuffer::CopyFrom(const ImageBuffer& source) {
    if (&source == this || source.width == 0 || source.height == 0) return;
    ReleaseBlock(&pixels8);
    ReleaseBlock(&pixels16);
    ReleaseBlock(&pixelsFloat);
    // The assignment below copies the source's pointers as well. The palette is saved here and put
    // back, and the pixel pointers are cleared, so that the two images never own the same block.
    uint8_t* const ownPalette = palette;
    *this = source;
    palette = ownPalette;
    pixels8 = nullptr;
    pixels16 = nullptr;
    pixelsFloat = nullptr;
    const size_t bytes = source.StorageBytes();
    const void* from = nullptr;
    void** to = nullptr;
    switch (source.pixelType) {
        case kPixels16:
            from = source.pixels16;
            to = reinterpret_cast<void**>(&pixels16);
            break;
        case kPixelsFloat:
            from = source.pixelsFloat;
            to = reinterpret_cast<void**>(&pixelsFloat);
            break;
        // Kept packets share pixels8 with plain 8-bit pixels, so both are copied here.
        default:
            from = source.pixels8;
            to = reinterpret_cast<void**>(&pixels8);
            break;
    }
    if (from == nullptr || bytes == 0) return;
    *to = NewBlock(bytes);
    if (*to != nullptr) std::memcpy(*to, from, bytes);
}

// Sets up memory that has held no images yet, since Init frees nothing.
void ImageBuffer::ConstructArray(ImageBuffer* images, int32_t n) {
    for (int32_t i = 0; i < n; ++i) images[i].Init();
}

// Frees what the images own; the array itself stays with the caller.
void ImageBuffer::DestroyArray(ImageBuffer* images, int32_t n) {
    for (int32_t i = 0; i < n; ++i) images[i].Free();
}

// Makes room only; ToPalette clears the entries before it fills them.
bool ImageBuffer::AllocPalette() {
    return ResizeBlock(&palette, kPaletteBytes) != nullptr;
}

// ---------------------------------------------------------------------------
// Channel access

void ImageBuffer::FillChannel(int32_t position, int32_t value) {
    // The channel loops step from pixel to pixel and ignore pitch, which works because rows are
    // stored without padding.
    const size_t n = PixelCount();
    if (pixelType == kPixelsFloat && pixelsFloat != nullptr && InPixel(position, pixelBytes / 4)) {
        const int32_t step = pixelBytes / 4;
        // Keeps the low eight bits, as the byte branch does: 300 is stored as 44 in either
        // storage.
        const float f = static_cast<float>(value & 255);
        for (size_t i = 0; i < n; ++i) pixelsFloat[i * step + position] = f;
    }
    if (pixelType == kPixels8 && pixels8 != nullptr && InPixel(position, pixelBytes)) {
        const uint8_t b = static_cast<uint8_t>(value);
        for (size_t i = 0; i < n; ++i) pixels8[i * pixelBytes + position] = b;
    }
}

// Unlike FillChannel this looks at the storage pointer alone, not at pixelType.
void ImageBuffer::FillChannelFloat(int32_t position, float value) {
    if (pixelsFloat == nullptr || !InPixel(position, pixelBytes / 4)) return;
    const size_t n = PixelCount();
    const int32_t step = pixelBytes / 4;
    for (size_t i = 0; i < n; ++i) pixelsFloat[i * step + position] = value;
}

// The plane must hold exactly one byte per pixel; any other length is refused before a pixel is
// written.
void ImageBuffer::SetChannel(int32_t position, const uint8_t* plane, size_t length) {
    const size_t n = PixelCount();
    if (pixels8 == nullptr || pixelType != kPixels8 || length != n ||
        !InPixel(position, pixelBytes))
        return;
    for (size_t i = 0; i < n; ++i) pixels8[i * pixelBytes + position] = plane[i];
}

// length counts bytes, not elements: a 10 x 10 image needs 100 values and a length of 200.
void ImageBuffer::SetChannel16(int32_t position, const uint16_t* plane, size_t length) {
    const size_t n = PixelCount();
    const int32_t step = pixelBytes / 2;
    if (pixels16 == nullptr || length != 2 * n || !InPixel(position, step)) return;
    for (size_t i = 0; i < n; ++i) pixels16[i * step + position] = plane[i];
}

// As in SetChannel16 the length is in bytes, here four for each pixel.
void ImageBuffer::SetChannelFloat(int32_t position, const float* plane, size_t length) {
    const size_t n = PixelCount();
    const int32_t step = pixelBytes / 4;
    if (pixelsFloat == nullptr || length != 4 * n || !InPixel(position, step)) return;
    for (size_t i = 0; i < n; ++i) pixelsFloat[i * step + position] = plane[i];
}

// The caller owns the returned plane and releases it with MemFree. A null result comes with length
// 0, for a refused position, an empty image or a lack of memory.
uint8_t* ImageBuffer::ExtractChannel(int32_t position, size_t* length) const {
    *length = 0;
    const size_t n = PixelCount();
    if (pixels8 == nullptr || pixelType != kPixels8 || !InPixel(position, pixelBytes))
        return nullptr;
    uint8_t* plane = NewBlock(n);
    if (plane == nullptr) return nullptr;
    for (size_t i = 0; i < n; ++i) plane[i] = pixels8[i * pixelBytes + position];
    *length = n;
    return plane;
}

// The length handed back is in bytes, the unit SetChannel16 expects, so the pair can be passed
// straight to it.
uint16_t* ImageBuffer::ExtractChannel16(int32_t position, size_t* length) const {
    *length = 0;
    const size_t n = PixelCount();
    const int32_t step = pixelBytes / 2;
    if (pixels16 == nullptr || !InPixel(position, step)) return nullptr;
    uint16_t* plane = reinterpret_cast<uint16_t*>(NewBlock(2 * n));
    if (plane == nullptr) return nullptr;
    for (size_t i = 0; i < n; ++i) plane[i] = pixels16[i * step + position];
    *length = 2 * n;
    return plane;
}

// Returns a block the caller frees, with its length in bytes as SetChannelFloat takes it.
float* ImageBuffer::ExtractChannelFloat(int32_t position, size_t* length) const {
    *length = 0;
    const size_t n = PixelCount();
    const int32_t step = pixelBytes / 4;
    if (pixelsFloat == nullptr || !InPixel(position, step)) return nullptr;
    float* plane = reinterpret_cast<float*>(NewBlock(4 * n));
    if (plane == nullptr) return nullptr;
    for (size_t i = 0; i < n; ++i) plane[i] = pixelsFloat[i * step + position];
    *length = 4 * n;
    return plane;
}

// Handles 8-bit and float pixels; 16-bit storage and kept packets are left unchanged.
void ImageBuffer::CopyChannel(int32_t to, int32_t from) {
    const size_t n = PixelCount();
    if (pixelType == kPixels8 && pixels8 != nullptr && InPixel(to, pixelBytes) &&
        InPixel(from, pixelBytes)) {
        for (size_t i = 0; i < n; ++i)
            pixels8[i * pixelBytes + to] = pixels8[i * pixelBytes + from];
    } else if (pixelType == kPixelsFloat && pixelsFloat != nullptr && InPixel(to, pixelBytes / 4) &&
               InPixel(from, pixelBytes / 4)) {
        const int32_t step = pixelBytes / 4;
        for (size_t i = 0; i < n; ++i) pixelsFloat[i * step + to] = pixelsFloat[i * step + from];
    }
}

// Size and pixel type must match, but the number of channels may differ. Each image is therefore
// walked with its own step, which allows a copy from a 3-byte image into a 4-byte one.
void ImageBuffer::CopyChannelFrom(const ImageBuffer& source, int32_t to, int32_t from) {
    if (source.width != width || source.height != height || source.pixelType != pixelType) return;
    const size_t n = PixelCount();
    if (pixelType == kPixels8 && pixels8 != nullptr && source.pixels8 != nullptr &&
        InPixel(to, pixelBytes) && InPixel(from, source.pixelBytes)) {
        for (size_t i = 0; i < n; ++i)
            pixels8[i * pixelBytes + to] = source.pixels8[i * source.pixelBytes + from];
    } else if (pixelType == kPixelsFloat && pixelsFloat != nullptr &&
               source.pixelsFloat != nullptr && InPixel(to, pixelBytes / 4) &&
               InPixel(from, source.pixelBytes / 4)) {
        const int32_t step = pixelBytes / 4;
        const int32_t sourceStep = source.pixelBytes / 4;
        for (size_t i = 0; i < n; ++i)
            pixelsFloat[i * step + to] = source.pixelsFloat[i * sourceStep + from];
    }
}

// Turns R, G, B into the stored B, G, R. A fourth byte in the image keeps its value, and images
// with fewer than three bytes a pixel are refused.
void ImageBuffer::StoreRowFromRgb(int32_t row, const uint8_t* rgb) {
    if (!HasPixelRow(*this, row) || pixelBytes < 3) return;
    uint8_t* p = Pixel(0, row);
    for (int32_t x = 0; x < width; ++x, p += pixelBytes, rgb += 3) {
        p[0] = rgb[2];
        p[1] = rgb[1];
        p[2] = rgb[0];
    }
}

// The reverse of StoreRowFromRgb; alpha is dropped. When the row is refused, rgb is not written,
// so the caller must not count on its contents.
void ImageBuffer::LoadRowToRgb(int32_t row, uint8_t* rgb) const {
    if (!HasPixelRow(*this, row) || pixelBytes < 3) return;
    const uint8_t* p = Pixel(0, row);
    for (int32_t x = 0; x < width; ++x, p += pixelBytes, rgb += 3) {
        rgb[0] = p[2];
        rgb[1] = p[1];
        rgb[2] = p[0];
    }
}

// Drops each fourth source byte and keeps the order of the other three, with no exchange of red
// and blue. Only 3-byte images are accepted.
void ImageBuffer::StoreRowFromRgbx(int32_t row, const uint8_t* source) {
    if (!HasPixelRow(*this, row) || pixelBytes != 3) return;
    uint8_t* p = Pixel(0, row);
    for (int32_t x = 0; x < width; ++x, p += 3, source += 4) std::memcpy(p, source, 3);
}

// ---------------------------------------------------------------------------
// Conversions

void ImageBuffer::SetAlpha(bool add, int32_t value) {
    if (pixelType == kPixelsFloat) {
        SetAlphaFloat(add, static_cast<float>(value));
        return;
    }
    if (pixelType != kPixels8 || pixels8 == nullptr) return;
    const size_t n = PixelCount();
    // An image that already has alpha is not touched, so value does not replace existing alpha.
    if (add && !hasAlpha && pixelBytes == 3) {
        if (ResizeBlock(&pixels8, 4 * n) == nullptr) return;
        const uint8_t a = static_cast<uint8_t>(value);
        // Spread from the last pixel backwards so no pixel is overwritten
        // before it moved.
        for (size_t i = n; i-- > 0;) {
            uint8_t* d = pixels8 + 4 * i;
            const uint8_t* s = pixels8 + 3 * i;
            // Read out first because source and target overlap within a pixel: pixel 1 moves from
            // bytes 3..5 to 4..7, and writing byte 4 would destroy its second channel.
            const uint8_t b0 = s[0], b1 = s[1], b2 = s[2];
            d[0] = b0;
            d[1] = b1;
            d[2] = b2;
            d[3] = a;
        }
        hasAlpha = true;
        pixelBytes = 4;
        pitch = 4 * width;
    } else if (!add && hasAlpha && pixelBytes == 4) {
        // Removing alpha runs forwards, as each pixel moves towards the start: pixel 1 goes from
        // bytes 4..6 to 3..5, over bytes already dealt with. The ranges overlap, hence memmove.
        for (size_t i = 0; i < n; ++i) std::memmove(pixels8 + 3 * i, pixels8 + 4 * i, 3);
        // If the block cannot be shrunk the larger one is kept; the pixels in it are already
        // packed.
        if (void* p = MemRealloc(pixels8, 3 * n)) pixels8 = static_cast<uint8_t*>(p);
        hasAlpha = false;
        pixelBytes = 3;
        pitch = 3 * width;
    }
}

// The float counterpart of SetAlpha, growing 12-byte pixels to 16 or packing them back. Other
// pixel sizes are left alone.
void ImageBuffer::SetAlphaFloat(bool add, float value) {
    if (pixelsFloat == nullptr) return;
    const size_t n = PixelCount();
    if (add && !hasAlpha && pixelBytes == 12) {
        if (ResizeBlock(&pixelsFloat, 16 * n) == nullptr) return;
        // Backwards for the same reason as in SetAlpha: going forwards, the alpha of pixel 0 would
        // land on the first float of pixel 1.
        for (size_t i = n; i-- > 0;) {
            float* d = pixelsFloat + 4 * i;
            const float* s = pixelsFloat + 3 * i;
            const float r = s[0], g = s[1], b = s[2];
            d[0] = r;
            d[1] = g;
            d[2] = b;
            d[3] = value;
        }
        hasAlpha = true;
        pixelBytes = 16;
        pitch = 16 * width;
    } else if (!add && hasAlpha && pixelBytes == 16) {
        for (size_t i = 0; i < n; ++i)
            std::memmove(pixelsFloat + 3 * i, pixelsFloat + 4 * i, 3 * sizeof(float));
        if (void* p = MemRealloc(pixelsFloat, 12 * n)) pixelsFloat = static_cast<float*>(p);
        hasAlpha = false;
        pixelBytes = 12;
        pitch = 12 * width;
    }
}

void ImageBuffer::ReduceChannels(int32_t n) {
    if (pixelType != kPixels8 || pixels8 == nullptr || n < 1) return;
    const size_t count = PixelCount();
    if (n < pixelBytes) {
        // Packing has to come before the resize, which would otherwise cut off pixels that have
        // not moved yet. From 4 bytes to 3, pixel 1 moves from offset 4 to offset 3.
        for (size_t i = 0; i < count; ++i)
            std::memmove(pixels8 + i * n, pixels8 + i * pixelBytes, static_cast<size_t>(n));
    }
    if (ResizeBlock(&pixels8, count * n) == nullptr && count > 0) return;
    pixelBytes = n;
    hasAlpha = false;
    pitch = n * width;
}

// Takes the first three bytes of each colour pixel and the first byte of each alpha pixel. Images
// that differ in size, or are not plain 8-bit, leave this one unchanged.
void ImageBuffer::MergeAlpha(const ImageBuffer& colour, const ImageBuffer& alpha) {
    if (colour.pixels8 == nullptr || alpha.pixels8 == nullptr || colour.pixelType != kPixels8 ||
        alpha.pixelType != kPixels8 || colour.pixelBytes < 3 || alpha.pixelBytes < 1)
        return;
    if (colour.width != alpha.width || colour.height != alpha.height) return;
    const size_t n = colour.PixelCount();
    if (n == 0) return;
    // Built aside, since either source may be this image.
    uint8_t* out = NewBlock(4 * n);
    if (out == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(out + 4 * i, colour.pixels8 + i * colour.pixelBytes, 3);
        out[4 * i + 3] = alpha.pixels8[i * alpha.pixelBytes];
    }
    const int32_t w = colour.width, h = colour.height;
    ReleaseBlock(&pixels8);
    ReleaseBlock(&pixels16);
    ReleaseBlock(&pixelsFloat);
    pixels8 = out;
    width = w;
    height = h;
    hasAlpha = true;
    pixelType = kPixels8;
    pixelBytes = 4;
    pitch = 4 * w;
}

// Makes a 3-byte image from the colours of the source, or a grey picture of its alpha. Asking for
// the alpha of an image without any changes nothing. The source may be this image, because the
// result is built in a block of its own.
void ImageBuffer::ToRgb(const ImageBuffer& source, bool fromAlpha) {
    if (source.pixels8 == nullptr || source.pixelType != kPixels8 || source.pixelBytes < 1) return;
    if (fromAlpha && !source.hasAlpha) return;
    const size_t n = source.PixelCount();
    if (n == 0) return;
    uint8_t* out = NewBlock(3 * n);
    if (out == nullptr) return;
    const int32_t sb = source.pixelBytes;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* s = source.pixels8 + i * sb;
        uint8_t* d = out + 3 * i;
        if (fromAlpha || sb < 3) {
            // The alpha byte, or a grey value, into all three.
            d[0] = d[1] = d[2] = fromAlpha ? s[sb - 1] : s[0];
        } else {
            std::memcpy(d, s, 3);
        }
    }
    const int32_t w = source.width, h = source.height;
    ReleaseBlock(&pixels8);
    ReleaseBlock(&pixels16);
    ReleaseBlock(&pixelsFloat);
    pixels8 = out;
    width = w;
    height = h;
    hasAlpha = false;
    pixelType = kPixels8;
    pixelBytes = 3;
    pitch = 3 * w;
}

namespace {

// Maps 0..1 to 0..255 and drops the fraction: 0.5 gives 127.5, stored as 127. Values outside the
// range are clamped before the cast, which would be undefined for them.
uint8_t UnitToByte(float v) {
    // The comparison form also sends NaN to 0.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<uint8_t>(v * 255.0f);
}

}  // namespace

void ImageBuffer::FloatTo8Bit() {
    if (pixelsFloat == nullptr) return;
    const int32_t floats = pixelBytes / 4;
    // The result has three or four bytes as hasAlpha says, so four floats without the flag lose
    // the last one.
    const int32_t outBytes = hasAlpha ? 4 : 3;
    // Images of one or two floats are refused here, since the loop reads at least three per pixel.
    if (floats < outBytes) return;
    const size_t n = PixelCount();
    uint8_t* out = NewBlock(n * outBytes);
    if (n > 0 && out == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
        const float* s = pixelsFloat + i * floats;
        uint8_t* d = out + i * outBytes;
        // Floats run R, G, B; bytes B, G, R.
        d[0] = UnitToByte(s[2]);
        d[1] = UnitToByte(s[1]);
        d[2] = UnitToByte(s[0]);
        if (outBytes == 4) d[3] = UnitToByte(s[3]);
    }
    ReleaseBlock(&pixelsFloat);
    MemFree(pixels8);
    pixels8 = out;
    pixelBytes = outBytes;
    pitch = outBytes * width;
    pixelType = kPixels8;
}

// Keeps the first float of each pixel, so it fits one- and two-float images such as those
// SplitIntensity makes. scale is the value that becomes 65535: with scale 2, a 1.0 is stored as
// 32767. A zero scale is refused because it divides.
void ImageBuffer::FloatTo16Bit(float scale) {
    if (pixelsFloat == nullptr || pixelBytes >= 12 || pixelBytes < 4 || !(scale != 0.0f)) return;
    const int32_t floats = pixelBytes / 4;
    const size_t n = PixelCount();
    uint16_t* out = reinterpret_cast<uint16_t*>(NewBlock(2 * n));
    if (n > 0 && out == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
        const float v = std::floor(pixelsFloat[i * floats] * 65535.0f / scale);
        // The negated test sends NaN to 0 together with negative values, and large values stop at
        // 65535 before the cast.
        out[i] = !(v > 0.0f) ? 0 : v >= 65535.0f ? 65535 : static_cast<uint16_t>(v);
    }
    ReleaseBlock(&pixelsFloat);
    MemFree(pixels16);
    pixels16 = out;
    pixelBytes = 2;
    pitch = 2 * width;
    pixelType = kPixels16;
    hasAlpha = false;
}

// Moves the largest colour channel of each pixel into target and divides the colours by it, so
// that multiplying the two gives the old colour back. (0.5, 2, 1) becomes (0.25, 1, 0.5) with
// intensity 2. Alpha is copied on request but not divided.
void ImageBuffer::SplitIntensity(ImageBuffer* target, bool keepAlpha) {
    if (pixelsFloat == nullptr || pixelBytes < 12 || target == this) return;
    const bool twoFloats = keepAlpha && hasAlpha && pixelBytes >= 16;
    // Creating the target comes before any division, so a failure leaves this image's colours
    // whole.
    if (!target->Create(width, height, twoFloats, kPixelsFloat, 1)) return;
    target->hasAlpha = keepAlpha;
    const int32_t floats = pixelBytes / 4;
    const int32_t outFloats = twoFloats ? 2 : 1;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        float* p = pixelsFloat + i * floats;
        const float m = std::fmax(p[0], std::fmax(p[1], p[2]));
        // A black pixel keeps its zero colour.
        if (m != 0.0f) {
            p[0] /= m;
            p[1] /= m;
            p[2] /= m;
        }
        target->pixelsFloat[i * outFloats] = m;
        if (twoFloats) target->pixelsFloat[i * outFloats + 1] = p[3];
    }
}

void ImageBuffer::FlipVertical() {
    if (pixels8 == nullptr) return;
    // Packets have no rows to exchange and their pitch is the stream length, so they must be
    // expanded first.
    if (pixelType == kPixelsRle && !ExpandRle()) return;
    if (pitch <= 0) return;
    uint8_t row[1024];
    // Half the height is enough, since each step exchanges two rows; the middle row of an odd
    // height stays in place.
    for (int32_t i = 0; i < height / 2; ++i) {
        uint8_t* a = Pixel(0, i);
        uint8_t* b = Pixel(0, height - 1 - i);
        for (int32_t done = 0; done < pitch;) {
            // Long rows go through the fixed buffer in pieces: a pitch of 3000 is swapped as 1024,
            // 1024 and 952 bytes.
            const size_t chunk = std::min<size_t>(sizeof(row), static_cast<size_t>(pitch - done));
            std::memcpy(row, a + done, chunk);
            std::memcpy(a + done, b + done, chunk);
            std::memcpy(b + done, row, chunk);
            done += static_cast<int32_t>(chunk);
        }
    }
}

// Replaces 4-byte pixels by one-byte indices when at most 256 different colours occur. Otherwise
// it answers false and the image stays as it was.
bool ImageBuffer::ToPalette() {
    if (!HasPixels32()) return false;
    const size_t n = PixelCount();
    uint32_t colours[256];
    int32_t used = 0;
    // Open hash of the colours met so far: slot -> index + 1.
    constexpr uint32_t kSlots = 1024;
    int16_t slots[kSlots] = {};
    uint8_t* indices = NewBlock(n);
    if (n > 0 && indices == nullptr) return false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels8 + 4 * i;
        // Alpha is part of the key, so two pixels that differ only in alpha take two entries. Red
        // goes into the low byte, which makes the palette below come out as R, G, B, A.
        const uint32_t word = static_cast<uint32_t>(p[3]) << 24 |
                              static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
                              p[2];
        // The shift leaves the top ten bits of the product, 0 to 1023, exactly the range of the
        // slots.
        uint32_t slot = (word * 2654435761u) >> 22;
        int32_t found = -1;
        // The search always ends: no more than 256 of the 1024 slots are ever filled, so an empty
        // one is met.
        while (slots[slot] != 0) {
            if (colours[slots[slot] - 1] == word) {
                found = slots[slot] - 1;
                break;
            }
            slot = (slot + 1) & (kSlots - 1);
        }
        if (found < 0) {
            // A 257th colour would not fit a byte index, nor the colours array.
            if (used == 256) {
                MemFree(indices);
                return false;
            }
            colours[used] = word;
            slots[slot] = static_cast<int16_t>(++used);
            found = used - 1;
        }
        indices[i] = static_cast<uint8_t>(found);
    }
    // The last step that can fail, taken while the old pixels are still in place.
    if (!AllocPalette()) {
        MemFree(indices);
        return false;
    }
    std::memset(palette, 0, kPaletteBytes);
    for (int32_t i = 0; i < used; ++i) {
        const uint32_t w = colours[i];
        palette[4 * i + 0] = static_cast<uint8_t>(w);
        palette[4 * i + 1] = static_cast<uint8_t>(w >> 8);
        palette[4 * i + 2] = static_cast<uint8_t>(w >> 16);
        palette[4 * i + 3] = static_cast<uint8_t>(w >> 24);
    }
    MemFree(pixels8);
    pixels8 = indices;
    pixelBytes = 1;
    pitch = width;
    return true;
}

// ---------------------------------------------------------------------------
// Loading and saving

bool ImageBuffer::LoadFromMemory(const uint8_t* data, size_t size, uint32_t flags) {
    TgaImageInfo tga;
    if (!ReadTgaHeader(data, size, &tga)) {
        if (DecodeWebp(data, size, flags)) return true;
        if (!DecodeJpeg(data, size, flags)) return false;
        // A JPEG has no alpha of its own, so channel 3 is made opaque. A header-only load has no
        // new pixels to fill.
        if ((flags & kLoadAddAlpha) != 0 && (flags & kLoadHeaderOnly) == 0) FillChannel(3, 255);
        return true;
    }
    // Packets are kept as they stand only for rows that run top-down and
    // from the left, the order the image holds.
    const bool keepPackets =
        tga.runLength && !tga.bottomUp && !tga.rightToLeft && (flags & kLoadExpandRle) == 0;
    // The fields change only once the data is known to hold the image: a
    // refused file leaves the image as it was, never the new size over the
    // old, smaller storage.
    const auto takeHeader = [this, &tga] {
        width = tga.width;
        height = tga.height;
        hasAlpha = tga.hasAlpha;
        pixelBytes = tga.pixelBytes;
        pixelType = tga.runLength ? kPixelsRle : kPixels8;
    };
    if ((flags & kLoadHeaderOnly) != 0) {
        takeHeader();
        return true;
    }

    const size_t count = tga.width > 0 && tga.height > 0
                             ? static_cast<size_t>(tga.width) * static_cast<size_t>(tga.height)
                             : 0;
    const size_t rowBytes = static_cast<size_t>(tga.width) * tga.pixelBytes;
    // The subtraction is unsigned and relies on ReadTgaHeader accepting only data that holds a
    // full header.
    const size_t body = size - kTgaHeaderBytes;
    size_t streamBytes = 0;
    if (tga.runLength) {
        // The packets must cover every pixel within the data before anything
        // is allocated, so a short file cannot ask for a large image.
        streamBytes = TgaPacketStreamBytes(tga.pixels, body, count, tga.pixelBytes);
        if (count > 0 && streamBytes == 0) return false;
    } else if (body < count * tga.pixelBytes) {
        return false;
    }

    if (keepPackets) {
        // Kept as packets with everything behind the header, footer included.
        uint8_t* copy = NewBlock(body);
        if (body > 0 && copy == nullptr) return false;
        if (body > 0) std::memcpy(copy, tga.pixels, body);
        takeHeader();
        ReleaseOtherStorages(*this);
        MemFree(pixels8);
        pixels8 = copy;
        // The stream length, as StorageBytes expects for kept packets.
        pitch = static_cast<int32_t>(body);
        return true;
    }

    // Allocated before the fields change, so running out of memory leaves the old image usable.
    uint8_t* out = NewBlock(count * tga.pixelBytes);
    if (count > 0 && out == nullptr) return false;
    takeHeader();
    if (tga.runLength) {
        DecodeTgaPackets(tga.pixels, streamBytes, count, pixelBytes, out);
    } else if (count == 0) {
        // An image without pixels has no storage to copy into.
    } else if (!tga.bottomUp) {
        std::memcpy(out, tga.pixels, count * pixelBytes);
    } else {
        // Raw rows can be put in order while copying: with height 4, row 0 comes from file row 3.
        // Packets give no direct access to a row and are flipped after decoding.
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(out + rowBytes * y, tga.pixels + rowBytes * (height - 1 - y), rowBytes);
    }
    ReleaseOtherStorages(*this);
    MemFree(pixels8);
    pixels8 = out;
    // takeHeader marked a run-length file as kPixelsRle, but the pixels are expanded by now. Type
    // and pitch must both be right before FlipVertical, which would otherwise try to expand them
    // again.
    pixelType = kPixels8;
    pitch = static_cast<int32_t>(rowBytes);
    // Lower-left packets were decoded in file order; the last row goes on top.
    if (tga.runLength && tga.bottomUp) FlipVertical();
    // Rows stored from the right are turned round, pixel by pixel.
    if (tga.rightToLeft && width > 1) {
        const size_t pb = static_cast<size_t>(pixelBytes);
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* row = Pixel(0, y);
            // Exchanges pixels from both ends inwards: width 5 swaps 0 with 4 and 1 with 3, and
            // pixel 2 stays.
            for (size_t a = 0, b = static_cast<size_t>(width) - 1; a < b; ++a, --b) {
                uint8_t t[4];
                std::memcpy(t, row + a * pb, pb);
                std::memcpy(row + a * pb, row + b * pb, pb);
                std::memcpy(row + b * pb, t, pb);
            }
        }
    }
    return true;
}

// Reads the whole file into memory before decoding. An empty file, a short read or a failed
// allocation gives false without touching the image.
bool ImageBuffer::LoadFile(const Path& path, bool addAlpha) {
    WinFileStream* stream = OpenReadStream(path.ToWide().View());
    if (stream == nullptr) return false;
    const uint64_t size = stream->Size();
    uint8_t* buffer = NewBlock(static_cast<size_t>(size));
    const bool read =
        size > 0 && buffer != nullptr && stream->Read(buffer, static_cast<int64_t>(size)) == size;
    delete stream;
    const bool ok = read && LoadFromMemory(buffer, static_cast<size_t>(size), addAlpha ? 1 : 0);
    // The file data goes away here, so nothing the decoders store in the image may point into it.
    MemFree(buffer);
    return ok;
}

// Encodes in memory first, so a picture that cannot be encoded never creates a file.
bool ImageBuffer::SaveJpegFile(const Path& path, int32_t quality) {
    uint8_t* data = nullptr;
    size_t size = 0;
    if (!EncodeJpeg(&data, &size, quality, 1)) return false;
    WinFileStream* stream = CreateWriteStream(path);
    bool ok = stream != nullptr;
    if (ok) {
        // Success needs every byte written and the close to succeed as well. After a short write
        // the stream is abandoned instead of closed.
        ok = stream->Write(data, static_cast<int64_t>(size)) == size;
        if (ok) {
            ok = stream->Close();
        } else {
            stream->Abandon();
        }
        delete stream;
    }
    MemFree(data);
    return ok;
}

}  // namespace render
