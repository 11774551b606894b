// Simple rasterising into 8-bit images: spans, lines, a triangle, quad
// coverage and a kernel filter. Only pixels inside the image are written;
// colour components below 0 leave their channel alone unless a routine says
// otherwise.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "geometry/vector3.h"
#include "render/image_buffer.h"
#include "render/render_namespace.h"
#include "runtime/base/mspace.h"

namespace render {

namespace {

// Samples per pixel side of the quad coverage.
constexpr int32_t kCoverageGrid = 12;

// Each public routine tests this before it touches a pixel, since Plot and PlotAll index 8-bit
// storage without looking at the layout again.
bool Drawable(const ImageBuffer& image) {
    return image.pixels8 != nullptr && image.pixelType == kPixels8 && image.pixelBytes >= 1;
}

// Does its own clipping, so the line walkers may hand it positions outside the image. On a
// one-byte image only the blue component is written, and a component above 255 keeps its low byte,
// so 256 stores 0.
void Plot(ImageBuffer& image, int32_t x, int32_t y, const ImageColour& c) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    uint8_t* p = image.Pixel(x, y);
    const int32_t parts[4] = {c.b, c.g, c.r, c.a};
    const int32_t bytes = std::min(image.pixelBytes, 4);
    for (int32_t k = 0; k < bytes; ++k)
        if (parts[k] >= 0) p[k] = static_cast<uint8_t>(parts[k]);
}

// Writes the low byte of every component, negative ones included.
void PlotAll(ImageBuffer& image, int32_t x, int32_t y, const ImageColour& c) {
    // There is no bounds test here: DrawSpan clips its loops first. A component of -1 is stored as
    // 255.
    uint8_t* p = image.Pixel(x, y);
    const int32_t parts[4] = {c.b, c.g, c.r, c.a};
    const int32_t bytes = std::min(image.pixelBytes, 4);
    for (int32_t k = 0; k < bytes; ++k) p[k] = static_cast<uint8_t>(parts[k]);
}

// The line walk: n + 1 positions from p0, one pixel along the major axis per
// step, each truncated toward zero.
template <typename PlotFn>
void WalkLine(const ImageBuffer& image, ImagePoint p0, ImagePoint p1, PlotFn plot) {
    const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
    // The points are fractions of the image. From (0, 0) to (0.5, 0.25) in a 200 x 100 image, dx
    // is 100 and dy 25, so 101 positions follow with steps of 1 and 0.25.
    const float dx = (p1.x - p0.x) * w, dy = (p1.y - p0.y) * h;
    const float major = std::max(std::fabs(dx), std::fabs(dy));
    // Keeps the cast below within 32 bits; the negated form also returns when major is NaN.
    if (!(major < 2.0e9f)) return;
    const int32_t n = static_cast<int32_t>(major);
    float x = p0.x * w, y = p0.y * h;
    float stepX = 0.0f, stepY = 0.0f;
    // A line of zero length keeps both steps at 0 and plots its single point, without dividing 0
    // by 0.
    if (major > 0.0f) {
        stepX = dx / major;
        stepY = dy / major;
    }
    for (int32_t i = 0; i <= n; ++i) {
        // Large and NaN positions both fail this test, so neither reaches the casts. A position
        // between -1 and 0 truncates to 0 and so lands on the first column or row.
        if (std::fabs(x) < 2.0e9f && std::fabs(y) < 2.0e9f)
            plot(static_cast<int32_t>(x), static_cast<int32_t>(y));
        x += stepX;
        y += stepY;
    }
}

}  // namespace

// Coordinates are pixels and both ends are inclusive. The start must not exceed the end, and a
// span that is neither horizontal nor vertical draws nothing.
void ImageBuffer::DrawSpan(int32_t x0, int32_t y0, int32_t x1, int32_t y1, ImageColour colour) {
    if (!Drawable(*this)) return;
    if (y0 == y1 && y0 >= 0 && y0 < height && x1 >= 0 && x0 < width) {
        for (int32_t x = std::max(x0, 0); x <= std::min(x1, width - 1); ++x)
            PlotAll(*this, x, y0, colour);
    }
    if (x0 == x1 && x0 >= 0 && x0 < width && y1 >= 0 && y0 < height) {
        for (int32_t y = std::max(y0, 0); y <= std::min(y1, height - 1); ++y)
            PlotAll(*this, x0, y, colour);
    }
}

void ImageBuffer::DrawLine(ImagePoint p0, ImagePoint p1, ImageColour colour) {
    if (!Drawable(*this)) return;
    WalkLine(*this, p0, p1, [&](int32_t x, int32_t y) { Plot(*this, x, y, colour); });
}

// Stamps a plus of five pixels at each position of the walk. A centre on the image's border is
// dropped whole, so a line along column 0 leaves no mark.
void ImageBuffer::DrawThickLine(ImagePoint p0, ImagePoint p1, ImageColour colour) {
    if (!Drawable(*this)) return;
    WalkLine(*this, p0, p1, [&](int32_t x, int32_t y) {
        if (x < 1 || y < 1 || x >= width - 1 || y >= height - 1) return;
        Plot(*this, x, y, colour);
        Plot(*this, x - 1, y, colour);
        Plot(*this, x + 1, y, colour);
        Plot(*this, x, y - 1, colour);
        Plot(*this, x, y + 1, colour);
    });
}

// Tests the centre of each pixel in the triangle's bounding box against its three edges. Corners
// are fractions of the image, and only x and y are used.
void ImageBuffer::FillTriangle(const Vector3f& p0, const Vector3f& p1, const Vector3f& p2,
                               ImageColour colour) {
    if (!Drawable(*this) || width <= 0 || height <= 0) return;
    auto clampUnit = [](float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; };
    const float minX = clampUnit(std::min({p0.x, p1.x, p2.x}));
    const float maxX = clampUnit(std::max({p0.x, p1.x, p2.x}));
    const float minY = clampUnit(std::min({p0.y, p1.y, p2.y}));
    const float maxY = clampUnit(std::max({p0.y, p1.y, p2.y}));
    const int32_t i0 = static_cast<int32_t>(minX * width);
    // A right end of 1.0 gives width, one past the last column, so it is held at width - 1.
    const int32_t i1 = std::min(static_cast<int32_t>(maxX * width), width - 1);
    const int32_t j0 = static_cast<int32_t>(minY * height);
    const int32_t j1 = std::min(static_cast<int32_t>(maxY * height), height - 1);
    auto edge = [](const Vector3f& a, const Vector3f& b, float x, float y) {
        return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
    };
    for (int32_t j = j0; j <= j1; ++j) {
        const float cy = (j + 0.5f) / height;
        for (int32_t i = i0; i <= i1; ++i) {
            const float cx = (i + 0.5f) / width;
            const float e0 = edge(p0, p1, cx, cy), e1 = edge(p1, p2, cx, cy),
                        e2 = edge(p2, p0, cx, cy);
            // Accepting all-positive or all-negative results makes the winding irrelevant. Zero
            // counts as inside, so two triangles sharing an edge both paint a centre that lies on
            // it.
            const bool inside = (e0 >= 0.0f && e1 >= 0.0f && e2 >= 0.0f) ||
                                (e0 <= 0.0f && e1 <= 0.0f && e2 <= 0.0f);
            if (inside) Plot(*this, i, j, colour);
        }
    }
}

// Adds to each pixel the number of its 12 x 12 samples inside the quad, 144 when fully covered.
// Edge a-b is the left side and c-d the right, in pixels from top to bottom. The selector's values
// are not added; a component of 0 or more only picks its channel.
void ImageBuffer::AddQuadCoverage(ImagePoint a, ImagePoint b, ImagePoint c, ImagePoint d,
                                  ImageColour selector) {
    if (!Drawable(*this) || width <= 0 || height <= 0) return;
    // Only the height both side edges share is filled, so the part above the lower top corner or
    // below the higher bottom corner gets no coverage.
    const float top = std::max(a.y, c.y), bottom = std::min(b.y, d.y);
    const float left = std::min(a.x, b.x), right = std::max(c.x, d.x);
    if (!(bottom > top)) return;
    const float g = static_cast<float>(kCoverageGrid);
    // Sample rows inside the image only.
    const int32_t s0 = std::max(static_cast<int32_t>(std::lround(std::max(top * g, -1.0f))), 0);
    // The end is exclusive. Top 1.5 and bottom 3 give sample rows 18 to 35: pixel row 1 has six of
    // them and gains up to 72, row 2 has twelve and gains up to 144.
    const int32_t s1 = std::min(static_cast<int32_t>(std::lround(std::min(bottom * g, 1.0e9f))),
                                height * kCoverageGrid);
    if (s1 <= s0) return;
    auto edgeX = [](ImagePoint p, ImagePoint q, float y, float fallback) {
        // A horizontal edge has no single x for a given y and would divide by zero, so the quad's
        // outer limit stands in.
        if (q.y == p.y) return fallback;
        return p.x + (q.x - p.x) * (y - p.y) / (q.y - p.y);
    };
    int32_t* counts = static_cast<int32_t*>(MemResize(nullptr, sizeof(int32_t) * width));
    if (counts == nullptr) return;
    const int32_t parts[4] = {selector.b, selector.g, selector.r, selector.a};
    const int32_t bytes = std::min(pixelBytes, 4);
    for (int32_t row = s0 / kCoverageGrid; row * kCoverageGrid < s1; ++row) {
        std::memset(counts, 0, sizeof(int32_t) * width);
        const int32_t first = std::max(s0, row * kCoverageGrid);
        const int32_t last = std::min(s1, (row + 1) * kCoverageGrid);
        for (int32_t s = first; s < last; ++s) {
            const float y = s / g;
            // Rounding can put a sample row slightly beyond an edge's end; the limits keep the
            // extended edge from reaching outside the quad.
            const float xl = std::max(edgeX(a, b, y, left), left);
            const float xr = std::min(edgeX(c, d, y, right), right);
            const int32_t c0 =
                std::max(static_cast<int32_t>(std::lround(std::max(xl * g, -1.0f))), 0);
            const int32_t c1 = std::min(static_cast<int32_t>(std::lround(std::min(xr * g, 1.0e9f))),
                                        width * kCoverageGrid);
            for (int32_t sx = c0; sx < c1; ++sx) ++counts[sx / kCoverageGrid];
        }
        for (int32_t x = 0; x < width; ++x) {
            if (counts[x] == 0) continue;
            uint8_t* p = Pixel(x, row);
            for (int32_t k = 0; k < bytes; ++k) {
                if (parts[k] < 0) continue;
                const int32_t v = p[k] + counts[x];
                p[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
        }
    }
    MemFree(counts);
}

// Replaces pixels by a weighted sum of their source neighbours, with the right and bottom of rect
// exclusive. Where the mask's alpha is 0 a pixel is neither written nor read as a neighbour.
// Results are written while the source is still being read, so the source must not share this
// image's pixels.
void ImageBuffer::FilterWithKernel(const ImageBuffer& source, const ImageBuffer* mask,
                                   const ImageBuffer& kernel, bool normalise, ImageRect rect) {
    if (!HasPixels32() || source.pixels8 == nullptr || source.pixelType != kPixels8 ||
        source.pixelBytes < 3 || source.width < width || source.height < height)
        return;
    if (kernel.pixels8 == nullptr || kernel.pixelType != kPixels8 || kernel.pixelBytes != 1) return;
    if (mask != nullptr && (!mask->HasPixels32() || mask->width < width || mask->height < height))
        return;
    const int32_t kw = kernel.width, kh = kernel.height;
    const int32_t x0 = std::max(rect.left, 0), y0 = std::max(rect.top, 0);
    const int32_t x1 = std::min(rect.right, width), y1 = std::min(rect.bottom, height);
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            if (mask != nullptr && mask->Pixel(x, y)[3] == 0) continue;
            int64_t sums[3] = {0, 0, 0};
            int64_t weight = 0;
            for (int32_t ky = 0; ky < kh; ++ky) {
                // The kernel is centred at half its size, rounded down: 5 rows reach from y - 2 to
                // y + 2, 4 rows from y - 2 to y + 1.
                const int32_t sy = y - kh / 2 + ky;
                if (sy < 0 || sy >= height) continue;
                for (int32_t kx = 0; kx < kw; ++kx) {
                    const int32_t sx = x - kw / 2 + kx;
                    const int32_t w = kernel.Pixel(kx, ky)[0];
                    if (w == 0 || sx < 0 || sx >= width) continue;
                    if (mask != nullptr && mask->Pixel(sx, sy)[3] == 0) continue;
                    const uint8_t* s = source.Pixel(sx, sy);
                    for (int k = 0; k < 3; ++k) sums[k] += static_cast<int64_t>(w) * s[k];
                    weight += w;
                }
            }
            // With no usable neighbour the pixel keeps its old value, and the division below
            // cannot meet a zero weight.
            if (weight == 0) continue;
            // Dividing by the weights really used keeps edges at full brightness. With a 3 x 3
            // kernel of ones over a flat 90, a corner sums four neighbours to 360 and yields 90;
            // without normalising it yields 360 / 255 = 1.
            const int64_t divisor = normalise ? weight : 255;
            uint8_t* p = Pixel(x, y);
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<uint8_t>(std::min<int64_t>(255, sums[k] / divisor));
            p[3] = 255;
        }
    }
}

}  // namespace render
