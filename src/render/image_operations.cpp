// Per-pixel operations in place or between images of one layout: alpha tests
// and bounds, premultiplication and white matting, reduced-depth dithers,
// colour spaces, normal maps and rectangle copies.
//
// The operations that read or write alpha as byte 3 act only on 8-bit images
// of 4 bytes per pixel; the tests take the last byte of a pixel as alpha.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/image_buffer.h"
#include "render/render_namespace.h"
#include "runtime/base/mspace.h"

namespace render {

namespace {

// The addend must not be negative, as only the upper end is held: 250 + 12 gives 255.
uint8_t AddCapped(uint8_t v, int32_t add) {
    const int32_t s = v + add;
    return static_cast<uint8_t>(s > 255 ? 255 : s);
}

// Undoes a premultiplication, rounding down: colour 64 at alpha 128 gives 127. The alpha must not
// be 0. A colour above its alpha would pass 255 and is capped.
uint8_t Quotient255(int32_t c, int32_t a) {
    const int32_t q = c * 255 / a;
    return static_cast<uint8_t>(q > 255 ? 255 : q);
}

// Clips the span [*start, *start + *length) to [0, limit); *skipped is
// how far the start moved. Taken in 64 bits: a start of -2^31 has no
// negation in 32 bits.
bool ClipSpan(int32_t* start, int32_t* length, int32_t limit, int32_t* skipped) {
    // Start -3 with length 10 and limit 5 becomes start 0, length 5, skipped 3.
    const int64_t first = std::max<int64_t>(*start, 0);
    const int64_t end = std::min<int64_t>(int64_t{*start} + *length, limit);
    // An empty, negative or wholly outside span returns before anything is written, so *skipped is
    // set only when the result is true.
    if (end <= first) return false;
    // A span that reaches into [0, limit) skips less than its length.
    *skipped = static_cast<int32_t>(first - *start);
    *start = static_cast<int32_t>(first);
    *length = static_cast<int32_t>(end - first);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tests and bounds

namespace {

// Index of the alpha byte of an 8-bit image with alpha, -1 otherwise.
int32_t AlphaByte(const ImageBuffer& image) {
    // The alpha is the last byte: index 3 for 4-byte pixels, 1 for 2-byte ones.
    return image.hasAlpha && image.pixelType == kPixels8 && image.pixelBytes >= 2
               ? image.pixelBytes - 1
               : -1;
}

}  // namespace

// An image without pixels counts as transparent here and as opaque in IsOpaque, so callers that
// care must test for pixels first. An image without alpha is not transparent.
bool ImageBuffer::IsFullyTransparent() const {
    if (pixels8 == nullptr) return true;
    const int32_t a = AlphaByte(*this);
    if (a < 0) return false;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i)
        if (pixels8[i * pixelBytes + a] != 0) return false;
    return true;
}

bool ImageBuffer::IsOpaque() const {
    const int32_t a = AlphaByte(*this);
    if (pixels8 == nullptr || a < 0) return true;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i)
        if (pixels8[i * pixelBytes + a] != 255) return false;
    return true;
}

// Compares each pixel with the first. Without alpha the fourth byte of a pixel is ignored, so
// differing filler there does not matter. An empty image, or one that is not 8-bit, counts as
// uniform.
bool ImageBuffer::IsUniform() const {
    if (pixels8 == nullptr || pixelType != kPixels8 || PixelCount() == 0) return true;
    const size_t bytes = static_cast<size_t>(hasAlpha ? pixelBytes : std::min(pixelBytes, 3));
    const size_t n = PixelCount();
    for (size_t i = 1; i < n; ++i)
        if (std::memcmp(pixels8 + i * pixelBytes, pixels8, bytes) != 0) return false;
    return true;
}

// Checks only that no colour byte exceeds its alpha. Premultiplied data satisfies this, but a dark
// image with straight alpha can pass as well.
bool ImageBuffer::IsPremultiplied() const {
    if (!hasAlpha || !HasPixels32()) return false;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels8 + 4 * i;
        if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) return false;
    }
    return true;
}

// Returns inclusive bounds of the pixels whose alpha is not 0, so faint pixels count too. Without
// an alpha byte the whole image is returned.
ImageRect ImageBuffer::OpaqueBounds() const {
    const int32_t a = AlphaByte(*this);
    if (pixels8 == nullptr || a < 0) return {0, 0, width - 1, height - 1};
    // Starts inside out so that the first covered pixel sets all four sides. If none is found the
    // rectangle stays that way, {9, 9, 0, 0} for a 10 x 10 image.
    ImageRect r{width - 1, height - 1, 0, 0};
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* p = Pixel(0, y) + a;
        for (int32_t x = 0; x < width; ++x, p += pixelBytes) {
            if (*p == 0) continue;
            r.left = std::min(r.left, x);
            r.right = std::max(r.right, x);
            r.top = std::min(r.top, y);
            r.bottom = std::max(r.bottom, y);
        }
    }
    return r;
}

// Clips the inclusive rectangle to the image, then draws it in around the pixels with non-zero
// alpha. With none inside, left and right, and likewise top and bottom, come back exchanged.
// Without an alpha byte the rectangle is left as it was.
bool ImageBuffer::ShrinkToOpaque(ImageRect* rect) const {
    const int32_t a = AlphaByte(*this);
    if (pixels8 == nullptr || a < 0) return false;
    const int32_t x0 = std::max(rect->left, 0), x1 = std::min(rect->right, width - 1);
    const int32_t y0 = std::max(rect->top, 0), y1 = std::min(rect->bottom, height - 1);
    ImageRect r{x1, y1, x0, y0};
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) {
            if (Pixel(x, y)[a] == 0) continue;
            r.left = std::min(r.left, x);
            r.right = std::max(r.right, x);
            r.top = std::min(r.top, y);
            r.bottom = std::max(r.bottom, y);
        }
    }
    *rect = r;
    // The comparison is with the whole image, not with the rectangle passed in: one that began
    // smaller gives true even if nothing was trimmed.
    return r.left > 0 || r.top > 0 || r.right < width - 1 || r.bottom < height - 1;
}

// ---------------------------------------------------------------------------
// Value operations

void ImageBuffer::MarkPartialAlpha() {
    if (!hasAlpha || !HasPixels32()) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        uint8_t& a = pixels8[4 * i + 3];
        // Only alphas 11 to 249 become 255. Clear and solid pixels both become 0, which leaves a
        // mask of the soft edges.
        a = a > 10 && a < 250 ? 255 : 0;
    }
}

void ImageBuffer::AlphaToGrey() {
    if (!hasAlpha || !HasPixels32()) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = pixels8 + 4 * i;
        p[0] = p[1] = p[2] = p[3];
    }
}

void ImageBuffer::FillColour(uint8_t c0, uint8_t c1, uint8_t c2) {
    if (pixels8 == nullptr || pixelType != kPixels8 || pixelBytes < 3) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = pixels8 + i * pixelBytes;
        p[0] = c0;
        p[1] = c1;
        p[2] = c2;
    }
}

void ImageBuffer::GreenToAlpha(bool addAlpha) {
    if (!hasAlpha) {
        if (!addAlpha) return;
        SetAlpha(true, 255);
    }
    // The layout is tested after SetAlpha, because bytes 1 and 3 are green and alpha only in
    // 4-byte pixels.
    if (!hasAlpha || !HasPixels32()) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) pixels8[4 * i + 3] = pixels8[4 * i + 1];
}

void ImageBuffer::SwapRedBlue() {
    if (pixels8 == nullptr || pixelType != kPixels8 || pixelBytes < 3) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) std::swap(pixels8[i * pixelBytes], pixels8[i * pixelBytes + 2]);
}

// Lays a premultiplied colour over white by adding what the alpha leaves free: 64 at alpha 128
// becomes 64 + 127 = 191. A colour within its alpha cannot pass 255. The alpha is kept, since
// UnmatteWhite needs it to find the same amount.
void ImageBuffer::MatteWhite() {
    if (!hasAlpha || !HasPixels32()) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = pixels8 + 4 * i;
        const uint8_t add = static_cast<uint8_t>(255 - p[3]);
        for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(p[k] + add);
    }
}

// Subtracts exactly what MatteWhite added, so the pair loses nothing as long as the alpha has not
// changed in between.
void ImageBuffer::UnmatteWhite() {
    if (!hasAlpha || !HasPixels32()) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = pixels8 + 4 * i;
        const uint8_t sub = static_cast<uint8_t>(255 - p[3]);
        for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(p[k] - sub);
    }
}

// Byte results round down, so Unpremultiply may not restore them: 200 at alpha 128 becomes 100,
// and then 199. No mark of the change is kept here, so a second call darkens the colours again.
void ImageBuffer::Premultiply() {
    if (!hasAlpha) return;
    const size_t n = PixelCount();
    if (HasPixels32()) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t* p = pixels8 + 4 * i;
            for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(p[k] * p[3] / 255);
        }
    } else if (pixelType == kPixelsFloat && pixelsFloat != nullptr && pixelBytes == 16) {
        for (size_t i = 0; i < n; ++i) {
            float* p = pixelsFloat + 4 * i;
            for (int k = 0; k < 3; ++k) p[k] *= p[3];
        }
    }
}

void ImageBuffer::Unpremultiply() {
    if (!hasAlpha) return;
    const size_t n = PixelCount();
    if (HasPixels32()) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t* p = pixels8 + 4 * i;
            // A clear pixel has no colour to recover and becomes white, which also avoids dividing
            // by 0. The float branch does the same with 1.0, but does not cap its quotients.
            for (int k = 0; k < 3; ++k) p[k] = p[3] != 0 ? Quotient255(p[k], p[3]) : 255;
        }
    } else if (pixelType == kPixelsFloat && pixelsFloat != nullptr && pixelBytes == 16) {
        for (size_t i = 0; i < n; ++i) {
            float* p = pixelsFloat + 4 * i;
            for (int k = 0; k < 3; ++k) p[k] = p[3] != 0.0f ? p[k] / p[3] : 1.0f;
        }
    }
}

// Like Unpremultiply, but leaves each pixel either solid or all zero. Byte images split at half
// alpha, 128, while float images keep only pixels whose alpha is at least 1.0.
void ImageBuffer::UnpremultiplyCutout() {
    if (!hasAlpha) return;
    const size_t n = PixelCount();
    if (HasPixels32()) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t* p = pixels8 + 4 * i;
            if (p[3] >= 128) {
                for (int k = 0; k < 3; ++k) p[k] = Quotient255(p[k], p[3]);
                p[3] = 255;
            } else {
                std::memset(p, 0, 4);
            }
        }
    } else if (pixelType == kPixelsFloat && pixelsFloat != nullptr && pixelBytes == 16) {
        for (size_t i = 0; i < n; ++i) {
            float* p = pixelsFloat + 4 * i;
            if (p[3] < 1.0f) {
                p[0] = p[1] = p[2] = p[3] = 0.0f;
            } else {
                for (int k = 0; k < 3; ++k) p[k] /= p[3];
                p[3] = 1.0f;
            }
        }
    }
}

// An image without pixels becomes a copy of the other. Otherwise the two are aligned at their top
// left corners, and alpha is added like any colour byte when both pixels hold it.
void ImageBuffer::AddSaturate(const ImageBuffer& other) {
    if (pixels8 == nullptr) {
        CopyFrom(other);
        return;
    }
    if (other.pixels8 == nullptr || pixelType != kPixels8 || other.pixelType != kPixels8) return;
    // Only where both images have pixels, and only the bytes both pixels hold.
    const int32_t w = std::min(width, other.width), h = std::min(height, other.height);
    const int32_t bytes = std::min(pixelBytes, other.pixelBytes);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = Pixel(0, y);
        const uint8_t* s = other.Pixel(0, y);
        for (int32_t x = 0; x < w; ++x, d += pixelBytes, s += other.pixelBytes)
            for (int32_t k = 0; k < bytes; ++k) d[k] = AddCapped(d[k], s[k]);
    }
}

// ---------------------------------------------------------------------------
// Rectangle copies

void ImageBuffer::CopyRectOut(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst,
                              ptrdiff_t dstStep) const {
    if (pixels8 == nullptr || pixelType != kPixels8) return;
    int32_t skipX, skipY;
    if (!ClipSpan(&x, &w, width, &skipX) || !ClipSpan(&y, &h, height, &skipY)) return;
    // dst stands for the requested top left corner, so clipped columns and rows move it on and
    // their bytes stay untouched. With x = -2 and 4-byte pixels it moves 8 bytes. The signed step
    // also allows rows stored bottom-up.
    dst += skipY * dstStep + static_cast<ptrdiff_t>(skipX) * pixelBytes;
    for (int32_t row = 0; row < h; ++row, dst += dstStep)
        std::memcpy(dst, Pixel(x, y + row), static_cast<size_t>(w) * pixelBytes);
}

void ImageBuffer::CopyRectOut16(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst,
                                ptrdiff_t dstStep) const {
    if (pixels16 == nullptr) return;
    int32_t skipX, skipY;
    if (!ClipSpan(&x, &w, width, &skipX) || !ClipSpan(&y, &h, height, &skipY)) return;
    dst += skipY * dstStep + static_cast<ptrdiff_t>(skipX) * pixelBytes;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(pixels16);
    for (int32_t row = 0; row < h; ++row, dst += dstStep) {
        const uint8_t* src =
            base + static_cast<ptrdiff_t>(y + row) * pitch + static_cast<ptrdiff_t>(x) * pixelBytes;
        std::memcpy(dst, src, static_cast<size_t>(w) * pixelBytes);
    }
}

// Both corners of rect are inclusive, unlike in CopyMasked. An empty crop or a failed allocation
// returns before anything is freed, so this image stays as it was.
void ImageBuffer::CropFrom(const ImageBuffer& source, ImageRect rect) {
    if (source.pixels8 == nullptr || source.pixelType != kPixels8) return;
    const int32_t left = std::max(rect.left, 0), top = std::max(rect.top, 0);
    const int32_t right = std::min(rect.right, source.width - 1);
    const int32_t bottom = std::min(rect.bottom, source.height - 1);
    if (right < left || bottom < top) return;
    const int32_t w = right - left + 1, h = bottom - top + 1;
    const int32_t bytes = source.pixelBytes;
    const size_t rowBytes = static_cast<size_t>(w) * bytes;
    // Built aside, since the source may be this image.
    uint8_t* out = static_cast<uint8_t*>(MemResize(nullptr, rowBytes * h));
    if (out == nullptr) return;
    for (int32_t row = 0; row < h; ++row)
        std::memcpy(out + rowBytes * row, source.Pixel(left, top + row), rowBytes);
    // Read before the fields below change, as source may be this image; bytes was taken early for
    // the same reason.
    const bool alpha = source.hasAlpha;
    MemFree(pixels8);
    MemFree(pixels16);
    MemFree(pixelsFloat);
    pixels16 = nullptr;
    pixelsFloat = nullptr;
    pixels8 = out;
    width = w;
    height = h;
    hasAlpha = alpha;
    pixelType = kPixels8;
    pixelBytes = bytes;
    // The new rows are packed without padding, so the old pitch no longer applies.
    pitch = static_cast<int32_t>(rowBytes);
}

// Copies colour where the mask's alpha is not 0 and makes those pixels opaque; the mask selects
// and does not blend. All images share one coordinate system, and the right and bottom of rect are
// exclusive.
void ImageBuffer::CopyMasked(const ImageBuffer& source, const ImageBuffer& mask, ImageRect rect) {
    if (!HasPixels32() || !mask.HasPixels32() || source.pixels8 == nullptr ||
        source.pixelType != kPixels8 || source.pixelBytes < 3)
        return;
    const int32_t x0 = std::max(rect.left, 0), y0 = std::max(rect.top, 0);
    const int32_t x1 = std::min({rect.right, width, source.width, mask.width});
    const int32_t y1 = std::min({rect.bottom, height, source.height, mask.height});
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            if (mask.Pixel(x, y)[3] == 0) continue;
            uint8_t* d = Pixel(x, y);
            std::memcpy(d, source.Pixel(x, y), 3);
            d[3] = 255;
        }
    }
}

// ---------------------------------------------------------------------------
// Reduced depth, colour spaces, normal map

void ImageBuffer::DitherTo4444() {
    if (!HasPixels32()) return;
    // Only whole 2 x 2 blocks are treated. A height of 5 gives 3, so blocks start at rows 0 and 2
    // and row 4 is left alone.
    const int32_t rows = (height & ~1) - 1, columns = (width & ~1) - 1;
    for (int32_t y = 0; y < rows; y += 2) {
        for (int32_t x = 0; x < columns; x += 2) {
            uint8_t* p = Pixel(x, y);
            uint8_t* right = p + 4;
            uint8_t* below = p + pitch;
            uint8_t* diagonal = below + 4;
            for (int k = 0; k < 4; ++k) {
                // Raises three pixels of the block by different amounts so that their high four
                // bits differ. A flat 0x47 becomes 0x40, right 0x4F, diagonal 0x4B and below 0x53:
                // one of the four moves up a step. Only the first pixel has its low bits cleared
                // here.
                p[k] &= 0xF0;
                right[k] = AddCapped(right[k], 8);
                diagonal[k] = AddCapped(diagonal[k], 4);
                below[k] = AddCapped(below[k], 12);
            }
        }
    }
}

void ImageBuffer::DitherTo1555() {
    // Odd sizes are left entirely unchanged.
    if (!HasPixels32() || (width & 1) != 0 || (height & 1) != 0) return;
    for (int32_t y = 0; y + 1 < height; ++y) {
        for (int32_t x = 0; x + 1 < width; ++x) {
            uint8_t* p = Pixel(x, y);
            uint8_t* right = p + 4;
            uint8_t* below = p + pitch;
            uint8_t* diagonal = below + 4;
            for (int k = 0; k < 3; ++k) {
                // v already includes what earlier pixels passed on. The order of the walk matters,
                // because the remainder goes only to pixels not yet visited.
                const uint8_t v = p[k];
                p[k] = v & 0xF8;
                // Shares out the three bits that are cut: 0x47 keeps 0x40, and its remainder of 7
                // goes 3 to the right, 3 below and 1 to the diagonal.
                const int32_t e = (v >> 1) & 3;
                right[k] = AddCapped(right[k], e);
                below[k] = AddCapped(below[k], e);
                diagonal[k] = AddCapped(diagonal[k], (v >> 2) & 1);
            }
            p[3] &= 0x80;
        }
    }
}

namespace {

// The range is 0 to 255, not 0 to 1. The cast truncates, so callers add the 0.5 for rounding
// themselves.
uint8_t ClampUnitByte(float v) {
    return static_cast<uint8_t>(v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v);
}

}  // namespace

void ImageBuffer::RgbToYCbCr() {
    if (pixels8 == nullptr || pixelType != kPixels8 || pixelBytes < 3) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = pixels8 + i * pixelBytes;
        // All three are read before the first write, since Y, Cb and Cr replace blue, green and
        // red in the same bytes.
        const float b = p[0] / 255.0f, g = p[1] / 255.0f, r = p[2] / 255.0f;
        // Full blue gives Cb 256 and full red Cr 256 (127.5 + 128.5); they
        // are held at 255, where a byte would wrap to 0, the opposite hue.
        p[0] = ClampUnitByte(0.5f + (0.587f * g + 0.299f * r + 0.114f * b) * 255.0f);
        p[1] = ClampUnitByte((0.5f * b - 0.169f * r - 0.331f * g) * 255.0f + 128.5f);
        p[2] = ClampUnitByte((0.5f * r - 0.419f * g - 0.081f * b) * 255.0f + 128.5f);
    }
}

// Reverses RgbToYCbCr up to rounding. Pure red is stored as Y 76, Cb 85, Cr 255 and comes back as
// red 254 with green and blue 0. The clamp holds combinations that lie outside the RGB range.
void ImageBuffer::YCbCrToRgb() {
    if (pixels8 == nullptr || pixelType != kPixels8 || pixelBytes < 3) return;
    const size_t n = PixelCount();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = pixels8 + i * pixelBytes;
        const float y = p[0] / 255.0f, cb = (p[1] - 128) / 255.0f, cr = (p[2] - 128) / 255.0f;
        const float red = (y + 1.403f * cr) * 255.0f + 0.5f;
        const float blue = (y + 1.77f * cb) * 255.0f + 0.5f;
        const float green = (y - 0.344f * cb - 0.714f * cr) * 255.0f + 0.5f;
        p[0] = ClampUnitByte(blue);
        p[1] = ClampUnitByte(green);
        p[2] = ClampUnitByte(red);
    }
}

void ImageBuffer::NormalMapFromHeight(const ImageBuffer& heightField) {
    if (pixels8 == nullptr || pixelType != kPixels8 || pixelBytes < 3) return;
    if (heightField.pixels8 == nullptr || heightField.pixelType != kPixels8 ||
        heightField.pixelBytes < 3 || heightField.width != width || heightField.height != height)
        return;
    const size_t n = PixelCount();
    if (n == 0) return;
    // Results go aside first, since the height field may be this image.
    uint8_t* normals = static_cast<uint8_t*>(MemResize(nullptr, 2 * n));
    if (normals == nullptr) return;
    auto h = [&](int32_t x, int32_t y) {
        // Neighbours wrap around, so the normals match up when the image is tiled. The size is
        // added first because % keeps a negative sign, and the offsets here go no lower than -1.
        x = (x + width) % width;
        y = (y + height) % height;
        return heightField.Pixel(x, y)[2] / 255.0f;
    };
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const float tl = h(x - 1, y - 1), t = h(x, y - 1), tr = h(x + 1, y - 1);
            const float l = h(x - 1, y), r = h(x + 1, y);
            const float bl = h(x - 1, y + 1), b = h(x, y + 1), br = h(x + 1, y + 1);
            // Sobel differences of the red byte: right minus left, and top minus bottom. The rows
            // count downward, which is why the second runs the other way.
            const float sx = (tr + 2.0f * r + br) - (tl + 2.0f * l + bl);
            const float sy = (tl + 2.0f * t + tr) - (bl + 2.0f * b + br);
            const float nx = -sx, ny = -sy;
            const float s = 1.0f / std::sqrt(nx * nx + ny * ny + 1.0f);
            uint8_t* out = normals + 2 * (static_cast<size_t>(y) * width + x);
            // Maps a component between -1 and 1 to between 1 and 255. A flat field has no slope
            // and gives 128 in both bytes.
            out[0] = static_cast<uint8_t>(static_cast<int32_t>(ny * s * 127.0f + 128.0f));
            out[1] = static_cast<uint8_t>(static_cast<int32_t>(nx * s * 127.0f + 128.0f));
        }
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = pixels8 + i * pixelBytes;
        // Only two components are stored, x in byte 2 and y in byte 1. A fourth byte keeps its
        // value.
        p[0] = 0;
        p[1] = normals[2 * i];
        p[2] = normals[2 * i + 1];
    }
    MemFree(normals);
}

}  // namespace render
