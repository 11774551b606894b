/*
 * Draws a rectangle of one 8-bit image onto a 4-byte target by blending, adding, multiplying or
 * masking. Each operation first checks the pixel layouts and returns without drawing when they
 * don't fit, then hands a per-pixel function to ForEachPixel, which clips against the source and
 * wraps around the target. The two blends share SourceWeight and BlendAlpha, so they treat alpha
 * alike and differ only in how colour is weighted. Arithmetic is in 64-bit integers, and divisions
 * drop the fraction. The scale of the style's colour factors differs between operations, so a
 * style made for one doesn't suit another.
 */
#include "render/image_compositor.h"

#include <algorithm>

#include "render/image_buffer.h"

namespace render {

namespace {

// 255 x 255: a weight of full alpha at full opacity.
constexpr int64_t kFullWeight = 65025;

// With kCoverage1 the single byte serves as the colour of all three channels and, in the blends,
// as the weight too.
enum class Layout { kNone, kAlpha4, kRgb3, kCoverage1 };

Layout SourceLayout(const ImageBuffer& source) {
    if (source.pixels8 == nullptr || source.pixelType != kPixels8) return Layout::kNone;
    // A 4-byte source without hasAlpha ends up as kNone, so nothing is drawn from it.
    if (source.pixelBytes == 4 && source.hasAlpha) return Layout::kAlpha4;
    if (source.pixelBytes == 3) return Layout::kRgb3;
    if (source.pixelBytes == 1) return Layout::kCoverage1;
    return Layout::kNone;
}

// Remainder that is never negative, for n above 0: with n = 256, -1 gives 255 and 256 gives 0.
int32_t Wrap(int64_t v, int32_t n) {
    const int64_t m = v % n;
    return static_cast<int32_t>(m < 0 ? m + n : m);
}

int64_t Clamp255(int64_t v) {
    return std::clamp<int64_t>(v, 0, 255);
}

// Calls visit(targetPixel, sourcePixel) for every pixel of the rectangle that
// lies inside the source.
template <typename Visit>
void ForEachPixel(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
                  int32_t width, int32_t height, int32_t dstX, int32_t dstY, Visit visit) {
    // Wrap divides by these sizes, so an empty target must stop here.
    if (target.width <= 0 || target.height <= 0) return;
    // Clipping moves the start of the loop, not the target position, so the remaining pixels keep
    // their place. With srcX = -3, width = 10 and a source 5 wide, c runs from 3 to 7, reading
    // source columns 0 to 4 and writing from dstX + 3.
    const int64_t c0 = std::max<int64_t>(0, -int64_t{srcX});
    const int64_t r0 = std::max<int64_t>(0, -int64_t{srcY});
    const int64_t c1 = std::min<int64_t>(width, int64_t{source.width} - srcX);
    const int64_t r1 = std::min<int64_t>(height, int64_t{source.height} - srcY);
    for (int64_t r = r0; r < r1; ++r) {
        // Positions past an edge re-enter at the opposite one; a rectangle larger than the target
        // visits some target pixels more than once.
        const int32_t ty = Wrap(dstY + r, target.height);
        for (int64_t c = c0; c < c1; ++c) {
            const int32_t tx = Wrap(dstX + c, target.width);
            visit(target.Pixel(tx, ty),
                  source.Pixel(static_cast<int32_t>(srcX + c), static_cast<int32_t>(srcY + r)));
        }
    }
}

int64_t Factor(const CompositeStyle& style, int k) {
    return k == 0 ? style.blue : (k == 1 ? style.green : style.red);
}

// A source pixel's weight at opacity o (0..255): its alpha, full for RGB,
// its coverage for one-byte sources; kFullWeight at most.
int64_t SourceWeight(Layout layout, int64_t o, const uint8_t* s) {
    if (layout == Layout::kAlpha4) return s[3] * o;
    if (layout == Layout::kRgb3) return o * 255;
    return o * s[0];
}

// Shrinks the remaining transparency by the weight: d = 0 with w = 32640 (alpha 128, opacity 255)
// gives 255 - 127 = 128. Because the division rounds transparency down, a weight above 0 raises
// any alpha below 255 by at least 1.
uint8_t BlendAlpha(uint8_t d, int64_t w) {
    return static_cast<uint8_t>(255 - (255 - int64_t{d}) * (kFullWeight - w) / kFullWeight);
}

}  // namespace

namespace ImageCompositor {

// Expects colour that already includes its alpha, since only the target is scaled by the weight. A
// factor of 255 keeps the source colour. The row offset srcY - dstY is returned even when nothing
// is drawn.
int32_t BlendLayer(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
                   int32_t width, int32_t height, int32_t dstX, int32_t dstY,
                   const CompositeStyle& style) {
    const Layout layout = SourceLayout(source);
    if (layout == Layout::kNone || !target.HasPixels32()) return srcY - dstY;
    const int64_t o = Clamp255(style.opacity);
    ForEachPixel(
        target, source, srcX, srcY, width, height, dstX, dstY, [&](uint8_t* d, const uint8_t* s) {
            const int64_t w = SourceWeight(layout, o, s);
            // The colour term below doesn't contain w, so without this exit a pixel of weight 0
            // would still add its colour.
            if (w <= 0) return;
            for (int k = 0; k < 3; ++k) {
                const int64_t colour = layout == Layout::kCoverage1 ? s[0] : s[k];
                // Target 100, colour 64, factor 255 and w = 32640 give (100 x 32385 + 64 x 65025)
                // / 65025 = 113. The sum can pass 255 when the colour exceeds its weight, hence
                // the limit.
                d[k] = static_cast<uint8_t>(std::min<int64_t>(
                    255,
                    (d[k] * (kFullWeight - w) + colour * Factor(style, k) * 255) / kFullWeight));
            }
            d[3] = BlendAlpha(d[3], w);
        });
    return srcY - dstY;
}

// For colour not yet multiplied by its alpha: the weight scales source and target alike. The
// factor is a plain multiplier here, 1 keeping the colour, so target 100, colour 200 and w = 32640
// give 150.
void BlendLayerScaled(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
                      int32_t width, int32_t height, int32_t dstX, int32_t dstY,
                      const CompositeStyle& style) {
    const Layout layout = SourceLayout(source);
    if (layout == Layout::kNone || !target.HasPixels32()) return;
    const int64_t o = Clamp255(style.opacity);
    ForEachPixel(
        target, source, srcX, srcY, width, height, dstX, dstY, [&](uint8_t* d, const uint8_t* s) {
            const int64_t w = SourceWeight(layout, o, s);
            // Only a shortcut: at weight 0 the formulas below return the old values.
            if (w <= 0) return;
            for (int k = 0; k < 3; ++k) {
                const int64_t colour = layout == Layout::kCoverage1 ? s[0] : s[k];
                // Factors above 1 would wrap a byte; they saturate instead.
                d[k] = static_cast<uint8_t>(Clamp255(
                    (d[k] * (kFullWeight - w) + colour * Factor(style, k) * w) / kFullWeight));
            }
            d[3] = BlendAlpha(d[3], w);
        });
}

// Ignores the source's alpha and the style's opacity, and leaves the target's alpha as it was. A
// factor of 255 adds the full colour: target 100, colour 200 and factor 128 give 200.
void AddLayer(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
              int32_t width, int32_t height, int32_t dstX, int32_t dstY,
              const CompositeStyle& style) {
    const Layout layout = SourceLayout(source);
    if (layout == Layout::kNone || !target.HasPixels32()) return;
    ForEachPixel(
        target, source, srcX, srcY, width, height, dstX, dstY, [&](uint8_t* d, const uint8_t* s) {
            for (int k = 0; k < 3; ++k) {
                const int64_t colour = layout == Layout::kCoverage1 ? s[0] : s[k];
                d[k] =
                    static_cast<uint8_t>(Clamp255((colour * Factor(style, k) + d[k] * 255) / 255));
            }
        });
}

void MultiplyLayer(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
                   int32_t width, int32_t height, int32_t dstX, int32_t dstY) {
    const Layout layout = SourceLayout(source);
    if (layout == Layout::kNone || !target.HasPixels32()) return;
    ForEachPixel(target, source, srcX, srcY, width, height, dstX, dstY,
                 [&](uint8_t* d, const uint8_t* s) {
                     // 255 in the source keeps a channel and 0 clears it. Alpha is multiplied too,
                     // except for RGB sources, which have none to offer.
                     if (layout == Layout::kAlpha4) {
                         for (int k = 0; k < 4; ++k) d[k] = static_cast<uint8_t>(d[k] * s[k] / 255);
                     } else if (layout == Layout::kRgb3) {
                         for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(d[k] * s[k] / 255);
                     } else {
                         for (int k = 0; k < 4; ++k) d[k] = static_cast<uint8_t>(d[k] * s[0] / 255);
                     }
                 });
}

// Paints the style's colour through the mask; the factors are the colour itself, 0 to 255, and
// opacity isn't used. The returned offset has the opposite sign to BlendLayer's.
int32_t MaskLayer(ImageBuffer& target, const CompositeStyle& style, const ImageBuffer& mask,
                  int32_t srcX, int32_t srcY, int32_t width, int32_t height, int32_t dstX,
                  int32_t dstY) {
    if (mask.pixels8 == nullptr || mask.pixelType != kPixels8 || mask.pixelBytes < 1 ||
        !target.HasPixels32())
        return dstY - srcY;
    // Four-byte masks are read from their alpha byte, whatever hasAlpha says; other sizes from
    // their first byte.
    const int32_t byte = mask.pixelBytes == 4 ? 3 : 0;
    ForEachPixel(
        target, mask, srcX, srcY, width, height, dstX, dstY, [&](uint8_t* d, const uint8_t* s) {
            const int64_t m = s[byte];
            // Keeps the alpha of unmasked pixels, which would otherwise become 255 below.
            if (m == 0) return;
            for (int k = 0; k < 3; ++k)
                d[k] =
                    static_cast<uint8_t>(Clamp255((Factor(style, k) * m + d[k] * (255 - m)) / 255));
            // Any non-zero mask value makes the pixel opaque; only the colour follows the mask
            // gradually.
            d[3] = 255;
        });
    return dstY - srcY;
}

}  // namespace ImageCompositor

}  // namespace render
