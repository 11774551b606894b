// Box reductions and the fills that give transparent pixels the colour of
// their surroundings, so that GPU filtering of an alpha texture does not pull
// black (or whatever lies under alpha 0) into visible edges.
//
// The 8-bit fills take premultiplied colour in and leave straight colour
// behind: each pixel's sum starts at colour x 255 over its own alpha.

#include <algorithm>
#include <cstring>

#include "render/image_buffer.h"
#include "render/render_namespace.h"

namespace render {

namespace {

// Alpha of the disc average at which the disc search stops.
constexpr float kDiscAlphaEnough = 32.0f;
// Close to the 8-bit limit on a 0 to 1 scale: 32 / 255 is about 0.1255. Both limits are compared
// with a strict greater-than.
constexpr float kDiscAlphaEnoughFloat = 0.125f;
// Radius of the disc fill applied to every level of a filled mip chain.
constexpr int32_t kMipDiscRadius = 6;

bool IsPixels32(const ImageBuffer& image) {
    return image.HasPixels32();
}

// Sixteen bytes are four floats per pixel, the layout FloatPixel takes for granted with its step
// of 4; callers test this before they use it.
bool IsFloat16(const ImageBuffer& image) {
    return image.pixelType == kPixelsFloat && image.pixelsFloat != nullptr &&
           image.pixelBytes == 16;
}

// Checks neither the layout nor the range. The row offset is widened to size_t before the
// multiplication so that a large image does not overflow 32 bits.
float* FloatPixel(ImageBuffer& image, int32_t x, int32_t y) {
    return image.pixelsFloat + (static_cast<size_t>(y) * image.width + x) * 4;
}

const float* FloatPixel(const ImageBuffer& image, int32_t x, int32_t y) {
    return image.pixelsFloat + (static_cast<size_t>(y) * image.width + x) * 4;
}

uint8_t ClampByte(int64_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The levels below an image down to 1 x 1, each of 4 bytes or 4 floats per
// pixel with alpha; released with the chain.
class MipChain {
public:
    // Halves each side, rounding down but not below 1, until both are 1: 5 x 3 gives 2 x 1 and
    // then 1 x 1. The loop tests at its end, so even a 1 x 1 image gets one level. An empty size
    // gets none, which ok() reports as failure.
    MipChain(int32_t width, int32_t height, int32_t pixelType) {
        int32_t w = width, h = height;
        if (w <= 0 || h <= 0) return;
        do {
            w = std::max(1, w / 2);
            h = std::max(1, h / 2);
            // Counted before Create runs, so the destructor also calls Free on a level whose
            // creation failed.
            ImageBuffer& level = levels_[count_++];
            if (!level.Create(w, h, true, pixelType, 3)) {
                failed_ = true;
                return;
            }
        } while (w > 1 || h > 1);
    }
    ~MipChain() {
        for (int32_t i = 0; i < count_; ++i) levels_[i].Free();
    }
    MipChain(const MipChain&) = delete;
    MipChain& operator=(const MipChain&) = delete;

    bool ok() const { return !failed_ && count_ > 0; }
    size_t size() const { return static_cast<size_t>(count_); }
    ImageBuffer& operator[](size_t i) { return levels_[i]; }

private:
    // A side of at most 2^31 pixels halves to 1 in 31 steps.
    ImageBuffer levels_[32];
    int32_t count_ = 0;
    bool failed_ = false;
};

// Offsets of the half-size neighbour that blends into each of the four
// target pixels of a half-size pixel, in the order (2i, 2j), (2i + 1, 2j),
// (2i, 2j + 1), (2i + 1, 2j + 1).
struct NeighbourOffsets {
    int32_t dx[4];
    int32_t dy[4];
};
// In target order these are the left, upper, lower and right neighbours of the half-size pixel.
constexpr NeighbourOffsets kAxisNeighbours{{-1, 0, 0, 1}, {0, -1, 1, 0}};
// Here each target pixel takes the diagonal neighbour on its own corner: the upper left one takes
// (-1, -1), the lower right one (1, 1).
constexpr NeighbourOffsets kDiagonalNeighbours{{-1, 1, -1, 1}, {-1, -1, 1, 1}};

// Puts half-size colour behind the target's pixels that are not opaque, three parts from the pixel
// covering them and one part from the neighbour that offsets names. The half image's alpha is not
// read, so 3 bytes per pixel are enough. The target's colour counts as premultiplied: it is added
// in full, and only the background is scaled by 255 - a.
void Upsample(const ImageBuffer& half, ImageBuffer& target, const NeighbourOffsets& offsets) {
    if (half.pixels8 == nullptr || half.pixelType != kPixels8 || half.pixelBytes < 3 ||
        !IsPixels32(target))
        return;
    // Half the target's size, rounded down, keeps 2i + 1 and 2j + 1 inside it; the last column or
    // row of an odd size is left as it was.
    const int32_t iEnd = std::min(target.width / 2, half.width);
    const int32_t jEnd = std::min(target.height / 2, half.height);
    for (int32_t j = 0; j < jEnd; ++j) {
        for (int32_t i = 0; i < iEnd; ++i) {
            const uint8_t* n = half.Pixel(i, j);
            for (int32_t q = 0; q < 4; ++q) {
                uint8_t* t = target.Pixel(2 * i + (q & 1), 2 * j + (q >> 1));
                const int32_t a = t[3];
                if (a == 255) continue;
                const int32_t mx = i + offsets.dx[q], my = j + offsets.dy[q];
                const bool inside = mx >= 0 && my >= 0 && mx < half.width && my < half.height;
                const uint8_t* m = inside ? half.Pixel(mx, my) : nullptr;
                for (int32_t k = 0; k < 3; ++k) {
                    // Past the border the pixel itself stands in for the neighbour, so the weights
                    // still add up to 4.
                    const int64_t w = m != nullptr ? 3 * n[k] + m[k] : 4 * n[k];
                    // 1020 is 4 x 255, the weights times full alpha. With n = 100, m = 200, a = 51
                    // and t = 20, w is 500 and the result is (500 x 204 + 20 x 1020) / 1020 = 120.
                    t[k] = ClampByte((w * (255 - a) + int64_t{t[k]} * 1020) / 1020);
                }
                // The pixel is now opaque, so a second upsampling into the same target skips it
                // and the first one to reach a pixel decides its colour.
                t[3] = 255;
            }
        }
    }
}

}  // namespace

// Averages whole boxes of source pixels, with alpha treated like any other channel. That suits
// premultiplied colour; for straight colour DownsampleAlphaWeighted keeps hidden colours out. An
// empty source clears the destination, while a different pixel type or size leaves it untouched.
void ImageBuffer::DownsampleBox(const ImageBuffer& source) {
    if (source.width <= 0 || source.height <= 0) {
        Clear();
        return;
    }
    if (width <= 0 || height <= 0 || source.pixelType != pixelType ||
        source.pixelBytes != pixelBytes)
        return;
    // At least 1, so a destination larger than the source repeats source pixels instead of summing
    // nothing.
    const int32_t fx = std::max(1, source.width / width);
    const int32_t fy = std::max(1, source.height / height);
    if (pixelType == kPixels8) {
        if (pixels8 == nullptr || source.pixels8 == nullptr) return;
        const int64_t area = int64_t{fx} * fy;
        int64_t sums[16];
        // Bounded by the size of sums.
        const int32_t bytes = std::min(pixelBytes, 16);
        for (int32_t y = 0; y < height; ++y) {
            const int32_t sy = static_cast<int32_t>(int64_t{y} * source.height / height);
            for (int32_t x = 0; x < width; ++x) {
                // Box starts are spread over the whole source: from 5 columns to 2 they are 0 and
                // 2, and with fx = 2 column 4 is not read.
                const int32_t sx = static_cast<int32_t>(int64_t{x} * source.width / width);
                std::fill(sums, sums + bytes, 0);
                // Start and box size are both rounded down, so a box ends within the source and
                // the bounds tests cut nothing off. The number of pixels summed therefore equals
                // area, the divisor below.
                for (int32_t r = 0; r < fy && sy + r < source.height; ++r)
                    for (int32_t c = 0; c < fx && sx + c < source.width; ++c) {
                        const uint8_t* s = source.Pixel(sx + c, sy + r);
                        for (int32_t k = 0; k < bytes; ++k) sums[k] += s[k];
                    }
                uint8_t* d = Pixel(x, y);
                for (int32_t k = 0; k < bytes; ++k) d[k] = static_cast<uint8_t>(sums[k] / area);
            }
        }
    } else if (pixelType == kPixelsFloat) {
        if (pixelsFloat == nullptr || source.pixelsFloat == nullptr) return;
        const int32_t floats = std::min(pixelBytes / 4, 4);
        const float scale = 1.0f / static_cast<float>(int64_t{fx} * fy);
        // Boxes here start at multiples of fx and fy rather than at proportional positions. When a
        // side is halved, as in a mip chain, both give the same starts: 7 to 3 gives 0, 2 and 4
        // either way.
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                // A destination larger than the source repeats its last pixels.
                for (int32_t r = 0; r < fy; ++r) {
                    const int32_t sy = std::min(y * fy + r, source.height - 1);
                    for (int32_t c = 0; c < fx; ++c) {
                        const int32_t sx = std::min(x * fx + c, source.width - 1);
                        const float* s =
                            source.pixelsFloat + (static_cast<size_t>(sy) * source.width + sx) *
                                                     static_cast<size_t>(pixelBytes / 4);
                        for (int32_t k = 0; k < floats; ++k) sums[k] += s[k];
                    }
                }
                float* d = pixelsFloat + (static_cast<size_t>(y) * width + x) *
                                             static_cast<size_t>(pixelBytes / 4);
                for (int32_t k = 0; k < floats; ++k) d[k] = sums[k] * scale;
            }
        }
    }
}

// For straight colour: each source pixel counts by its alpha, so what lies under alpha 0 has no
// effect. A box of two pixels, colour 200 at alpha 255 and colour 80 at alpha 0, gives colour 200
// and alpha 127. The destination stays as it is if it is larger than the source on either side.
void ImageBuffer::DownsampleAlphaWeighted(const ImageBuffer& source) {
    if (!IsPixels32(*this) || !IsPixels32(source) || width <= 0 || height <= 0) return;
    const int32_t fx = source.width / width, fy = source.height / height;
    if (fx <= 0 || fy <= 0) return;
    const int64_t area = int64_t{fx} * fy;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            int64_t alpha = 0, colour[3] = {0, 0, 0};
            for (int32_t r = 0; r < fy; ++r)
                for (int32_t c = 0; c < fx; ++c) {
                    const uint8_t* s = source.Pixel(x * fx + c, y * fy + r);
                    alpha += s[3];
                    for (int32_t k = 0; k < 3; ++k) colour[k] += int64_t{s[k]} * s[3];
                }
            uint8_t* d = Pixel(x, y);
            // A box without any alpha has no weight to divide by and becomes black.
            for (int32_t k = 0; k < 3; ++k)
                d[k] = static_cast<uint8_t>(alpha != 0 ? colour[k] / alpha : 0);
            d[3] = static_cast<uint8_t>(alpha / area);
        }
    }
}

void ImageBuffer::HalveBox(const ImageBuffer& source) {
    if (!IsPixels32(*this) || !IsPixels32(source)) return;
    const int32_t hw = source.width / 2, hh = source.height / 2;
    // The loop writes only the part both sizes share, so a destination larger than half the source
    // is cleared beforehand.
    if (hw < width || hh < height) Clear();
    const int32_t w = std::min(hw, width), h = std::min(hh, height);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* a = source.Pixel(2 * x, 2 * y);
            const uint8_t* b = source.Pixel(2 * x + 1, 2 * y);
            const uint8_t* c = source.Pixel(2 * x, 2 * y + 1);
            const uint8_t* d = source.Pixel(2 * x + 1, 2 * y + 1);
            uint8_t* out = Pixel(x, y);
            for (int32_t k = 0; k < 4; ++k)
                out[k] = static_cast<uint8_t>((a[k] + b[k] + c[k] + d[k]) >> 2);
        }
    }
}

// Averages the pixels within distance r that have some alpha, and divides by their number, not by
// the disc's area. With r = 1 the disc is the pixel and its four direct neighbours; if just one of
// them has alpha, 200 say, out[3] is 200 and not 40. Parts outside the image are left out. The
// result is in the image's own scale, 0 to 255 or float, and all zero when nothing counted or the
// layout is neither of the two.
void ImageBuffer::AverageDisc(int32_t x, int32_t y, int32_t r, float out[4]) const {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    const bool bytes = IsPixels32(*this);
    if (!bytes && !IsFloat16(*this)) return;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int64_t n = 0;
    const int64_t r2 = int64_t{r} * r;
    for (int32_t k = -r; k <= r; ++k) {
        const int32_t py = y + k;
        if (py < 0 || py >= height) continue;
        for (int32_t i = -r; i <= r; ++i) {
            const int32_t px = x + i;
            if (px < 0 || px >= width || int64_t{i} * i + int64_t{k} * k > r2) continue;
            if (bytes) {
                const uint8_t* p = Pixel(px, py);
                if (p[3] == 0) continue;
                for (int32_t c = 0; c < 4; ++c) sums[c] += p[c];
            } else {
                const float* p = FloatPixel(*this, px, py);
                if (p[3] == 0.0f) continue;
                for (int32_t c = 0; c < 4; ++c) sums[c] += p[c];
            }
            ++n;
        }
    }
    if (n == 0) return;
    for (int32_t c = 0; c < 4; ++c) out[c] = static_cast<float>(sums[c] / static_cast<double>(n));
}

// Works in two stages. The disc search replaces a pixel that is not opaque, alpha included, by the
// average of its nearest surroundings; the mip stage then puts ever coarser levels behind what is
// still not opaque and changes colour only. Radius 0 skips the disc search here and on the levels.
void ImageBuffer::FillTransparent(int32_t radius, bool useMips) {
    if (pixelType == kPixelsFloat) {
        FillTransparentFloat(radius, useMips);
        return;
    }
    if (!hasAlpha || !IsPixels32(*this) || PixelCount() == 0) return;
    if (radius >= 1) {
        // Clears hidden colour first, so that it cannot reach the reduced levels or the mip
        // stage's starting sums.
        for (size_t i = 0, n = PixelCount(); i < n; ++i) {
            uint8_t* p = pixels8 + 4 * i;
            if (p[3] == 0) p[0] = p[1] = p[2] = 0;
        }
        // Averages are read from an unchanged copy; reading from the image itself would let pixels
        // already filled spread in scan order. If the copy has no pixels, the disc stage is
        // skipped.
        ImageBuffer copy;
        copy.CopyFrom(*this);
        if (copy.pixels8 != nullptr) {
            for (int32_t y = 0; y < height; ++y) {
                for (int32_t x = 0; x < width; ++x) {
                    uint8_t* p = Pixel(x, y);
                    if (p[3] == 255) continue;
                    // Grows the disc until its average has enough alpha, so the closest colour
                    // wins. The largest radius tried is radius - 1, and a pixel that finds nothing
                    // keeps its value.
                    for (int32_t r = 1; r < radius; ++r) {
                        float avg[4];
                        copy.AverageDisc(x, y, r, avg);
                        if (avg[3] > kDiscAlphaEnough) {
                            for (int32_t k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(avg[k]);
                            break;
                        }
                    }
                }
            }
        }
        copy.Free();
    }
    if (!useMips) return;
    MipChain chain(width, height, kPixels8);
    if (!chain.ok()) return;
    for (size_t i = 0; i < chain.size(); ++i) {
        // Each level is filled before the next one is reduced from it, so colour travels further
        // with every level. The nested call passes false for useMips and so builds no chain of its
        // own.
        chain[i].DownsampleBox(i == 0 ? *this : chain[i - 1]);
        if (radius != 0) chain[i].FillTransparent(kMipDiscRadius, false);
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = Pixel(x, y);
            if (p[3] == 255) continue;
            // Front to back blending, with u the alpha gathered so far. From an empty pixel, a
            // level of colour 50 and alpha 100 gives sums = 12750 and u = 100; the next, colour
            // 100 and alpha 255, adds 155 x 100 and makes u 255. The pixel becomes 28250 / 255 =
            // 110.
            int64_t sums[3] = {int64_t{p[0]} * 255, int64_t{p[1]} * 255, int64_t{p[2]} * 255};
            int64_t u = p[3];
            for (size_t i = 0; i < chain.size(); ++i) {
                const ImageBuffer& level = chain[i];
                const uint8_t* l =
                    level.Pixel(static_cast<int32_t>(int64_t{x} * level.width / width),
                                static_cast<int32_t>(int64_t{y} * level.height / height));
                const int64_t s = l[3];
                if (s == 0) continue;
                const int64_t f = s * (255 - u) / 255;
                // Taken from the rounded f rather than directly as 255 - u, so that colour and
                // alpha grow in step: with s = 100 and u = 55, f is 78 and h is 198, not 200.
                const int64_t h = f * 255 / s;
                for (int32_t k = 0; k < 3; ++k) sums[k] += h * l[k];
                u += f;
                if (u >= 255) break;
            }
            // With no alpha gathered there is nothing to divide by. The pixel's own alpha is not
            // written, so its transparency outlasts this stage.
            if (u >= 1)
                for (int32_t k = 0; k < 3; ++k) p[k] = ClampByte(sums[k] / u);
        }
    }
}

// The same two stages as the 8-bit fill with alpha from 0 to 1, hence no factor of 255 and no
// clamping of the result.
void ImageBuffer::FillTransparentFloat(int32_t radius, bool useMips) {
    if (!hasAlpha || !IsFloat16(*this) || PixelCount() == 0) return;
    if (radius > 0) {
        for (size_t i = 0, n = PixelCount(); i < n; ++i) {
            float* p = pixelsFloat + 4 * i;
            if (p[3] == 0.0f) p[0] = p[1] = p[2] = 0.0f;
        }
        ImageBuffer copy;
        copy.CopyFrom(*this);
        if (copy.pixelsFloat != nullptr) {
            for (int32_t y = 0; y < height; ++y) {
                for (int32_t x = 0; x < width; ++x) {
                    float* p = FloatPixel(*this, x, y);
                    if (p[3] >= 1.0f) continue;
                    for (int32_t r = 1; r < radius; ++r) {
                        float avg[4];
                        copy.AverageDisc(x, y, r, avg);
                        if (avg[3] > kDiscAlphaEnoughFloat) {
                            // Takes the averaged alpha along with the colour; the mip stage below
                            // starts from that alpha.
                            std::memcpy(p, avg, sizeof(avg));
                            break;
                        }
                    }
                }
            }
        }
        copy.Free();
    }
    if (!useMips) return;
    MipChain chain(width, height, kPixelsFloat);
    if (!chain.ok()) return;
    for (size_t i = 0; i < chain.size(); ++i) {
        chain[i].DownsampleBox(i == 0 ? *this : chain[i - 1]);
        if (radius != 0) chain[i].FillTransparentFloat(kMipDiscRadius, false);
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            float* p = FloatPixel(*this, x, y);
            float o = p[3];
            if (o >= 1.0f) continue;
            float colour[3] = {p[0], p[1], p[2]};
            for (size_t i = 0; i < chain.size(); ++i) {
                const ImageBuffer& level = chain[i];
                const float* l =
                    FloatPixel(level, static_cast<int32_t>(int64_t{x} * level.width / width),
                               static_cast<int32_t>(int64_t{y} * level.height / height));
                const float v = l[3];
                if (v == 0.0f) continue;
                const float w = (1.0f - o) * v;
                // Has to use o before this level's alpha is added. With colour 0.2 at alpha 0.5
                // over a level of 0.4 at alpha 1, the sum is 0.2 + 0.4 x 0.5 = 0.4 and o becomes
                // 1.
                for (int32_t k = 0; k < 3; ++k) colour[k] += l[k] * (1.0f - o);
                o += w;
                if (o >= 1.0f) break;
            }
            if (o > 0.0f)
                for (int32_t k = 0; k < 3; ++k) p[k] = colour[k] / o;
        }
    }
}

// Differs from the mip stage of FillTransparent in that each level is reduced directly from this
// image and left unfilled; gaps are bridged by reading the levels through discs. Nothing clears
// colour under alpha 0 here, so the input must really be premultiplied, with black there. Alpha is
// left unchanged.
void ImageBuffer::FillTransparentFromMips() {
    if (!IsPixels32(*this) || PixelCount() == 0) return;
    MipChain chain(width, height, kPixels8);
    if (!chain.ok()) return;
    for (size_t i = 0; i < chain.size(); ++i) chain[i].DownsampleBox(*this);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = Pixel(x, y);
            if (p[3] == 255) continue;
            int64_t sums[3] = {int64_t{p[0]} * 255, int64_t{p[1]} * 255, int64_t{p[2]} * 255};
            int64_t o = p[3];
            for (size_t i = 0; i < chain.size(); ++i) {
                const ImageBuffer& level = chain[i];
                // The disc's radius is in pixels of the level, so its reach in the full image
                // still doubles with each level once it stays at 4.
                const int32_t r = i == 0 ? 1 : (i == 1 ? 2 : 4);
                float avg[4];
                level.AverageDisc(static_cast<int32_t>(int64_t{x} * level.width / width),
                                  static_cast<int32_t>(int64_t{y} * level.height / height), r, avg);
                const float t = avg[3];
                if (t == 0.0f) continue;
                const int64_t u = static_cast<int64_t>(t * static_cast<float>(255 - o) / 255.0f);
                // Follows the truncated u, as in FillTransparent: with o = 0 and t = 10.5, u is 10
                // and v is 242 instead of 255.
                const int64_t v = static_cast<int64_t>(static_cast<float>(u) * 255.0f / t);
                for (int32_t k = 0; k < 3; ++k)
                    sums[k] += static_cast<int64_t>(static_cast<float>(v) * avg[k]);
                o += u;
                if (o > 254) break;
            }
            if (o > 0)
                for (int32_t k = 0; k < 3; ++k) p[k] = ClampByte(sums[k] / o);
        }
    }
}

// Blends with the direct neighbours left, above, below and right. This image is the half-size one
// and is only read.
void ImageBuffer::UpsampleIntoTransparent(ImageBuffer& target) const {
    Upsample(*this, target, kAxisNeighbours);
}

// Blends with the corner neighbours instead; pixels an earlier pass has made opaque are kept.
void ImageBuffer::UpsampleIntoTransparentDiagonal(ImageBuffer& target) const {
    Upsample(*this, target, kDiagonalNeighbours);
}

}  // namespace render
