#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "geometry/vector3.h"
#include "render/image_test_support.h"
#include "render/page_fit.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace geometry;
using namespace render;

namespace {

std::vector<uint8_t> Pixel4(const ImageBuffer& image, int x, int y) {
    const uint8_t* p = image.Pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

TEST(ImageOperationsTest, AlphaTestsAndBounds) {
    ScopedImage image;
    MakeImage(image, 8, 4, 4, true, std::vector<uint8_t>(128, 0));
    EXPECT_TRUE(image.IsFullyTransparent());
    EXPECT_FALSE(image.IsOpaque());
    EXPECT_TRUE(image.IsUniform());
    EXPECT_TRUE(image.IsPremultiplied());
    const ImageRect none = image.OpaqueBounds();
    EXPECT_EQ(none.left, 7);
    EXPECT_EQ(none.top, 3);
    EXPECT_EQ(none.right, 0);
    EXPECT_EQ(none.bottom, 0);

    image.Pixel(2, 1)[3] = 9;
    image.Pixel(5, 2)[3] = 1;
    image.Pixel(5, 2)[0] = 40;  // colour above alpha
    EXPECT_FALSE(image.IsFullyTransparent());
    EXPECT_FALSE(image.IsUniform());
    EXPECT_FALSE(image.IsPremultiplied());
    const ImageRect some = image.OpaqueBounds();
    EXPECT_EQ(some.left, 2);
    EXPECT_EQ(some.top, 1);
    EXPECT_EQ(some.right, 5);
    EXPECT_EQ(some.bottom, 2);
    ImageRect rect{3, 0, 7, 3};
    EXPECT_TRUE(image.ShrinkToOpaque(&rect));
    EXPECT_EQ(rect.left, 5);
    EXPECT_EQ(rect.right, 5);
    ImageRect empty{0, 3, 7, 3};
    image.ShrinkToOpaque(&empty);
    EXPECT_EQ(empty.left, 7);  // no pixel: sides exchanged
    EXPECT_EQ(empty.right, 0);

    ScopedImage opaque;
    MakeImage(opaque, 3, 1, 3, false, {1, 2, 3, 1, 2, 3, 1, 2, 3});
    EXPECT_TRUE(opaque.IsOpaque());
    EXPECT_FALSE(opaque.IsFullyTransparent());
    EXPECT_TRUE(opaque.IsUniform());
    EXPECT_FALSE(opaque.ShrinkToOpaque(&rect));
    EXPECT_EQ(opaque.OpaqueBounds().right, 2);
}

TEST(ImageOperationsTest, SmallCases) {
    ScopedImage image;
    MakeImage(image, 4, 1, 4, true, {0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 249, 0, 0, 0, 250});
    image.MarkPartialAlpha();
    EXPECT_EQ(image.Bytes(),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0}));

    MakeImage(image, 3, 1, 4, true, {200, 100, 50, 128, 0, 0, 0, 0, 200, 10, 10, 100});
    image.Premultiply();
    EXPECT_EQ(Pixel4(image, 0, 0), (std::vector<uint8_t>{100, 50, 25, 128}));
    image.Pixel(2, 0)[0] = 200;  // above its alpha again
    image.Unpremultiply();
    EXPECT_EQ(Pixel4(image, 1, 0), (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(image.Pixel(2, 0)[0], 255);  // clamped, not wrapped

    MakeImage(image, 2, 2, 4, true, PatternBytes(16, 4));
    const std::vector<uint8_t> before = image.Bytes();
    image.MatteWhite();
    image.UnmatteWhite();
    EXPECT_EQ(image.Bytes(), before);

    MakeImage(image, 3, 2, 4, true, PatternBytes(24, 5));
    const std::vector<uint8_t> odd = image.Bytes();
    image.DitherTo1555();
    EXPECT_EQ(image.Bytes(), odd);

    ScopedImage flat, normals;
    MakeImage(flat, 5, 4, 3, false, std::vector<uint8_t>(60, 90));
    MakeImage(normals, 5, 4, 4, true, std::vector<uint8_t>(80, 7));
    normals.NormalMapFromHeight(flat);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Pixel4(normals, i % 5, i / 5), (std::vector<uint8_t>{0, 128, 128, 7}));

    MakeImage(image, 2, 1, 3, false, {1, 2, 3, 4, 5, 6});
    image.GreenToAlpha(true);
    EXPECT_EQ(image.Bytes(), (std::vector<uint8_t>{1, 2, 3, 2, 4, 5, 6, 5}));
    image.SwapRedBlue();
    image.AlphaToGrey();
    EXPECT_EQ(image.Bytes(), (std::vector<uint8_t>{2, 2, 2, 2, 5, 5, 5, 5}));
    image.FillColour(9, 8, 7);
    EXPECT_EQ(Pixel4(image, 1, 0), (std::vector<uint8_t>{9, 8, 7, 5}));

    // Full blue has Cb 255 and full red Cr 255 (ImageMagick's YCbCr agrees),
    // and both come back from YCbCr within rounding.
    const std::vector<uint8_t> saturated = {255, 0, 0, 0, 0, 255, 255, 0, 255, 255, 255, 0};
    MakeImage(image, 4, 1, 3, false, saturated);
    image.RgbToYCbCr();
    EXPECT_EQ(image.Pixel(0, 0)[1], 255);
    EXPECT_EQ(image.Pixel(1, 0)[2], 255);
    image.YCbCrToRgb();
    for (size_t i = 0; i < saturated.size(); ++i)
        EXPECT_NEAR(image.pixels8[i], saturated[i], 3) << "byte " << i;
}

TEST(ImageOperationsTest, FourByteOperationsLeaveOtherLayoutsAlone) {
    using Op = void (*)(ImageBuffer&);
    const Op ops[] = {
        [](ImageBuffer& i) { i.MarkPartialAlpha(); },
        [](ImageBuffer& i) { i.AlphaToGrey(); },
        [](ImageBuffer& i) { i.MatteWhite(); },
        [](ImageBuffer& i) { i.UnmatteWhite(); },
        [](ImageBuffer& i) { i.Premultiply(); },
        [](ImageBuffer& i) { i.Unpremultiply(); },
        [](ImageBuffer& i) { i.UnpremultiplyCutout(); },
        [](ImageBuffer& i) { i.DitherTo4444(); },
        [](ImageBuffer& i) { i.DitherTo1555(); },
        [](ImageBuffer& i) { i.GreenToAlpha(false); },
    };
    for (const int bytes : {2, 3}) {
        for (const Op op : ops) {
            // A grey-and-alpha image claims alpha; a 3-byte one may too.
            ScopedImage image;
            MakeImage(image, 4, 4, bytes, false, PatternBytes(16 * bytes, 6));
            image.hasAlpha = true;
            const std::vector<uint8_t> before = image.Bytes();
            op(image);
            EXPECT_EQ(image.Bytes(), before) << bytes;
        }
    }
}

TEST(ImageOperationsTest, RectangleCopiesAreClipped) {
    ScopedImage image;
    MakeImage(image, 4, 3, 1, false, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23});
    std::vector<uint8_t> out(9, 99);
    image.CopyRectOut(-1, 1, 3, 3, out.data(), 3);  // sticks out left and below
    EXPECT_EQ(out, (std::vector<uint8_t>{99, 10, 11, 99, 20, 21, 99, 99, 99}));

    // Rectangles whose start or end lies beyond 32 bits of arithmetic copy
    // nothing: a start of -2^31 (a slice read from a file), or a negative
    // width that wraps to a positive one once the clipped start is added.
    const int32_t spans[][2] = {
        {INT32_MIN, 3}, {INT32_MIN, INT32_MAX}, {-10, INT32_MIN + 5}, {-1, INT32_MIN}};
    for (const auto& span : spans) {
        std::vector<uint8_t> untouched(9, 99);
        image.CopyRectOut(span[0], 0, span[1], 1, untouched.data(), 3);
        image.CopyRectOut(0, span[0], 1, span[1], untouched.data(), 3);
        EXPECT_EQ(untouched, std::vector<uint8_t>(9, 99)) << span[0] << " " << span[1];
    }

    ScopedImage crop;
    crop.CropFrom(image, {2, -5, 9, 1});
    EXPECT_EQ(crop.width, 2);
    EXPECT_EQ(crop.height, 2);
    EXPECT_EQ(crop.Bytes(), (std::vector<uint8_t>{2, 3, 12, 13}));
    crop.CropFrom(crop, {1, 1, 1, 1});  // from itself
    EXPECT_EQ(crop.Bytes(), (std::vector<uint8_t>{13}));

    ScopedImage target, source, mask;
    MakeImage(target, 3, 3, 4, true, std::vector<uint8_t>(36, 0));
    MakeImage(source, 2, 2, 3, false, std::vector<uint8_t>(12, 50));
    MakeImage(mask, 3, 3, 4, true, std::vector<uint8_t>(36, 255));
    target.CopyMasked(source, mask, {0, 0, 3, 3});  // only where the source reaches
    EXPECT_EQ(Pixel4(target, 1, 1), (std::vector<uint8_t>{50, 50, 50, 255}));
    EXPECT_EQ(Pixel4(target, 2, 2), (std::vector<uint8_t>{0, 0, 0, 0}));

    ScopedImage sum, add;
    MakeImage(sum, 2, 2, 4, true, std::vector<uint8_t>(16, 200));
    MakeImage(add, 1, 1, 3, false, {10, 60, 0});
    sum.AddSaturate(add);
    EXPECT_EQ(Pixel4(sum, 0, 0), (std::vector<uint8_t>{210, 255, 200, 200}));
    EXPECT_EQ(Pixel4(sum, 1, 1), (std::vector<uint8_t>{200, 200, 200, 200}));
}

// The pixel operations of 4-byte images against numpy.
TEST(ImageOperationsTest, NumpyAgrees) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    constexpr int w = 37, h = 23;
    std::vector<uint8_t> pixels = PatternBytes(w * h * 4, 21);
    // Premultiplied colour in part of the image, so both branches are met.
    for (size_t i = 0; i < pixels.size() / 2; i += 4)
        for (int k = 0; k < 3; ++k)
            pixels[i + k] = static_cast<uint8_t>(pixels[i + k] * pixels[i + 3] / 255);
    // Saturated colours at the end: blue, red, white, black (B, G, R, A).
    const uint8_t edges[] = {255, 0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0};
    std::memcpy(pixels.data() + pixels.size() - sizeof(edges), edges, sizeof(edges));
    TempFolder folder;
    ASSERT_TRUE(WriteBytes(folder / "in.raw", pixels));
    bool ok = false;
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
folder, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
src = np.frombuffer(open(folder + '/in.raw', 'rb').read(), np.uint8).reshape(h, w, 4)
def save(name, a):
    open(folder + '/' + name + '.raw', 'wb').write(np.ascontiguousarray(a, np.uint8).tobytes())
c = src[..., :3].astype(np.int64)
a = src[..., 3:].astype(np.int64)
save('premultiply', np.concatenate([c * a // 255, a], 2))
safe = np.maximum(a, 1)
save('unpremultiply', np.concatenate([np.where(a == 0, 255, np.minimum(c * 255 // safe, 255)), a], 2))
keep = a >= 128
save('cutout', np.where(keep, np.concatenate([np.minimum(c * 255 // safe, 255), np.full_like(a, 255)], 2), 0))
save('matte', np.concatenate([(c + 255 - a) & 255, a], 2))
d = src.astype(np.int64).copy()
for y in range(0, (h & ~1) - 1, 2):
    for x in range(0, (w & ~1) - 1, 2):
        d[y, x] &= 0xF0
        d[y, x + 1] = np.minimum(d[y, x + 1] + 8, 255)
        d[y + 1, x + 1] = np.minimum(d[y + 1, x + 1] + 4, 255)
        d[y + 1, x] = np.minimum(d[y + 1, x] + 12, 255)
save('dither4444', d)
e = src[:22, :36].astype(np.int64).copy()
for y in range(21):
    for x in range(35):
        v = e[y, x, :3].copy()
        e[y, x, :3] = v & 0xF8
        e[y, x + 1, :3] = np.minimum(e[y, x + 1, :3] + ((v >> 1) & 3), 255)
        e[y + 1, x, :3] = np.minimum(e[y + 1, x, :3] + ((v >> 1) & 3), 255)
        e[y + 1, x + 1, :3] = np.minimum(e[y + 1, x + 1, :3] + ((v >> 2) & 1), 255)
        e[y, x, 3] &= 0x80
save('dither1555', e)
f = np.float32
B, G, R = (src[..., k].astype(f) / f(255) for k in range(3))
Y = (f(0.5) + (f(0.587) * G + f(0.299) * R + f(0.114) * B) * f(255)).astype(np.int64)
Cb = ((f(0.5) * B - f(0.169) * R - f(0.331) * G) * f(255) + f(128.5)).astype(np.int64)
Cr = ((f(0.5) * R - f(0.419) * G - f(0.081) * B) * f(255) + f(128.5)).astype(np.int64)
save('ycbcr', np.stack([np.clip(v, 0, 255) for v in (Y, Cb, Cr)] + [src[..., 3]], 2))
Yf = src[..., 0].astype(f) / f(255)
Cbf = (src[..., 1].astype(f) - f(128)) / f(255)
Crf = (src[..., 2].astype(f) - f(128)) / f(255)
clamp = lambda v: np.clip(v, 0, 255).astype(np.int64)
save('rgb', np.stack([clamp((Yf + f(1.77) * Cbf) * f(255) + f(0.5)),
                      clamp((Yf - f(0.344) * Cbf - f(0.714) * Crf) * f(255) + f(0.5)),
                      clamp((Yf + f(1.403) * Crf) * f(255) + f(0.5)), src[..., 3]], 2))
H = src[..., 2].astype(np.float64) / 255
n = lambda dy, dx: np.roll(np.roll(H, -dy, 0), -dx, 1)
sx = (n(-1, 1) + 2 * n(0, 1) + n(1, 1)) - (n(-1, -1) + 2 * n(0, -1) + n(1, -1))
sy = (n(-1, -1) + 2 * n(-1, 0) + n(-1, 1)) - (n(1, -1) + 2 * n(1, 0) + n(1, 1))
s = 1 / np.sqrt(sx * sx + sy * sy + 1)
save('normals', np.stack([np.zeros_like(src[..., 0]), (-sy * s * 127 + 128).astype(np.int64),
                          (-sx * s * 127 + 128).astype(np.int64), src[..., 3]], 2))
print('done')
)PY",
                                      {folder.path(), std::to_string(w), std::to_string(h)}, &ok);
    ASSERT_TRUE(ok) << out;

    const struct {
        const char* name;
        void (*op)(ImageBuffer&);
        int width;
        int height;
        int tolerance;
    } cases[] = {
        {"premultiply", [](ImageBuffer& i) { i.Premultiply(); }, w, h, 0},
        {"unpremultiply", [](ImageBuffer& i) { i.Unpremultiply(); }, w, h, 0},
        {"cutout", [](ImageBuffer& i) { i.UnpremultiplyCutout(); }, w, h, 0},
        {"matte", [](ImageBuffer& i) { i.MatteWhite(); }, w, h, 0},
        {"dither4444", [](ImageBuffer& i) { i.DitherTo4444(); }, w, h, 0},
        {"dither1555", [](ImageBuffer& i) { i.DitherTo1555(); }, 36, 22, 0},
        {"ycbcr", [](ImageBuffer& i) { i.RgbToYCbCr(); }, w, h, 1},
        {"rgb", [](ImageBuffer& i) { i.YCbCrToRgb(); }, w, h, 1},
        {"normals", [](ImageBuffer& i) { i.NormalMapFromHeight(i); }, w, h, 1},
    };
    for (const auto& c : cases) {
        ScopedImage image;
        image.Create(c.width, c.height, true, kPixels8, 3);
        for (int y = 0; y < c.height; ++y)
            std::memcpy(image.Pixel(0, y), pixels.data() + y * w * 4, c.width * 4);
        c.op(image);
        const std::vector<uint8_t> expected = ReadBytes(folder / (std::string(c.name) + ".raw"));
        const std::vector<uint8_t> actual = image.Bytes();
        ASSERT_EQ(actual.size(), expected.size()) << c.name;
        int worst = 0;
        for (size_t i = 0; i < actual.size(); ++i)
            worst = std::max(worst, std::abs(actual[i] - expected[i]));
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

TEST(ImageOperationsTest, Drawing) {
    ScopedImage image;
    MakeImage(image, 6, 4, 4, true, std::vector<uint8_t>(96, 0));
    image.DrawSpan(-3, 1, 99, 1, {1, 2, 3, -1});  // clamped; negatives written as bytes
    for (int x = 0; x < 6; ++x)
        EXPECT_EQ(Pixel4(image, x, 1), (std::vector<uint8_t>{1, 2, 3, 255}));
    image.DrawSpan(2, -4, 2, 9, {5, 5, 5, 5});
    EXPECT_EQ(image.Pixel(2, 0)[0], 5);
    EXPECT_EQ(image.Pixel(2, 3)[0], 5);
    image.DrawSpan(0, 9, 5, 9, {7, 7, 7, 7});  // a row below the image: nothing

    ScopedImage line;
    MakeImage(line, 8, 8, 4, true, std::vector<uint8_t>(256, 0));
    line.DrawLine({0.0f, 0.0f}, {1.0f, 1.0f}, {-1, 200, -1, 255});
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Pixel4(line, i, i), (std::vector<uint8_t>{0, 200, 0, 255}));
    EXPECT_EQ(line.Pixel(1, 0)[1], 0);
    line.DrawThickLine({0.0f, 0.5f}, {1.0f, 0.5f}, {9, -1, -1, -1});
    EXPECT_EQ(line.Pixel(3, 3)[0], 9);
    EXPECT_EQ(line.Pixel(3, 5)[0], 9);
    EXPECT_EQ(line.Pixel(0, 3)[0], 0);  // (0, 4) is too close to the edge to plot

    ScopedImage triangle;
    MakeImage(triangle, 10, 10, 1, false, std::vector<uint8_t>(100, 0));
    // Lower-left half, given clockwise; the winding does not matter.
    triangle.FillTriangle(Vector3f{0.0f, 0.0f, 0.0f}, Vector3f{1.0f, 1.0f, 0.0f},
                          Vector3f{0.0f, 1.0f, 0.0f}, {1, -1, -1, -1});
    int filled = 0;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            filled += triangle.Pixel(x, y)[0];
            EXPECT_EQ(triangle.Pixel(x, y)[0], x <= y ? 1 : 0) << x << " " << y;
        }
    EXPECT_EQ(filled, 55);

    ScopedImage coverage;
    MakeImage(coverage, 4, 2, 4, true, std::vector<uint8_t>(32, 0));
    // Pixels 1..2 whole, pixel 3 half, both rows.
    coverage.AddQuadCoverage({1.0f, 0.0f}, {1.0f, 2.0f}, {3.5f, 0.0f}, {3.5f, 2.0f},
                             {0, -1, 0, -1});
    EXPECT_EQ(Pixel4(coverage, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(Pixel4(coverage, 1, 1), (std::vector<uint8_t>{144, 0, 144, 0}));
    EXPECT_EQ(Pixel4(coverage, 3, 0), (std::vector<uint8_t>{72, 0, 72, 0}));
    coverage.AddQuadCoverage({1.0f, 0.0f}, {1.0f, 2.0f}, {3.5f, 0.0f}, {3.5f, 2.0f}, {0, 0, 0, 0});
    EXPECT_EQ(Pixel4(coverage, 2, 0), (std::vector<uint8_t>{255, 144, 255, 144}));

    ScopedImage filtered, source, kernel;
    MakeImage(source, 5, 5, 4, true, std::vector<uint8_t>(100, 80));
    MakeImage(filtered, 5, 5, 4, true, std::vector<uint8_t>(100, 0));
    MakeImage(kernel, 3, 3, 1, false, std::vector<uint8_t>(9, 1));
    filtered.FilterWithKernel(source, nullptr, kernel, true, {1, 1, 4, 4});
    EXPECT_EQ(Pixel4(filtered, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(Pixel4(filtered, 2, 3), (std::vector<uint8_t>{80, 80, 80, 255}));
    filtered.FilterWithKernel(source, nullptr, kernel, false, {0, 0, 5, 5});
    EXPECT_EQ(filtered.Pixel(0, 0)[0], 80 * 4 / 255);  // corner: four taps over 255
}

TEST(ImageOperationsTest, PageSizing) {
    int32_t count = 4, width = 1024, height = 1024, columns = 0, rows = 0;
    EXPECT_EQ(FitCellsInPage(64, 64, &count, &width, &height, &columns, &rows), 4);
    EXPECT_EQ(width, 128);
    EXPECT_EQ(height, 128);
    EXPECT_EQ(count, 0);
    count = 3;
    EXPECT_EQ(FitCellsInPage(64, 64, &count, &width, &height, &columns, &rows), 2);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(count, 1);
    count = 100;
    width = height = 256;
    EXPECT_EQ(FitCellsInPage(64, 64, &count, &width, &height, &columns, &rows), 16);
    EXPECT_EQ(count, 84);
    count = 0;
    width = height = 256;
    EXPECT_EQ(FitCellsInPage(64, 64, &count, &width, &height, &columns, &rows), 0);
    EXPECT_EQ(FitCellsInPage(0, 64, &count, &width, &height, &columns, &rows), 0);

    count = 3;
    width = height = 128;
    EXPECT_EQ(FitCellsInPageMinArea(64, 64, &count, &width, &height, 64 * 64 * 2), 4);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(height, 128);
    count = 3;
    width = height = 128;
    EXPECT_EQ(FitCellsInPageMinArea(64, 64, &count, &width, &height, 0), 2);
    EXPECT_EQ(height, 64);
}

// A side grows back only for cells left over, and only a side that was
// halved: the page never leaves the one given.
TEST(ImageOperationsTest, PageSizingStaysWithinTheGivenPage) {
    const struct {
        int32_t cellWidth, cellHeight, count, width, height, minArea;
        int32_t fitWidth, fitHeight, capacity;
    } cases[] = {
        {8, 32, 11, 32, 256, 400000, 32, 128, 16},  // the halved height doubles back
        {64, 64, 1, 256, 64, 8192, 64, 64, 1},      // nothing left over
        {4, 70, 35, 25, 1024, 0, 25, 512, 42},      // room to spare already
    };
    for (const auto& c : cases) {
        int32_t count = c.count, width = c.width, height = c.height;
        EXPECT_EQ(
            FitCellsInPageMinArea(c.cellWidth, c.cellHeight, &count, &width, &height, c.minArea),
            c.capacity)
            << c.cellWidth << "x" << c.cellHeight << " x " << c.count;
        EXPECT_EQ(width, c.fitWidth);
        EXPECT_EQ(height, c.fitHeight);
        EXPECT_EQ(count, c.count - c.capacity);
    }

    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        const int32_t startWidth =
            (1 << (rng() % 12)) + (rng() % 4 == 0 ? int32_t(rng() % 100) : 0);
        const int32_t startHeight =
            (1 << (rng() % 12)) + (rng() % 4 == 0 ? int32_t(rng() % 100) : 0);
        int32_t cellWidth = 1 + int32_t(rng() % 300), cellHeight = 1 + int32_t(rng() % 300);
        if (rng() % 3 == 0) {
            cellWidth = std::max(startWidth >> (rng() % 4), 1);
            cellHeight = std::max(startHeight >> (rng() % 4), 1);
        }
        const int32_t cells = int32_t(rng() % 70);
        const int32_t minArea = rng() % 3 == 0 ? 0 : int32_t(rng() % (1 << 20));
        const auto where = [&] {
            return ::testing::Message()
                   << cellWidth << "x" << cellHeight << " x " << cells << " in " << startWidth
                   << "x" << startHeight << " min " << minArea;
        };
        int32_t count = cells, width = startWidth, height = startHeight, columns = 0, rows = 0;
        int32_t capacity =
            FitCellsInPage(cellWidth, cellHeight, &count, &width, &height, &columns, &rows);
        ASSERT_TRUE(width >= 0 && width <= startWidth && height >= 0 && height <= startHeight)
            << where() << " -> " << width << "x" << height;
        ASSERT_EQ(columns, width / cellWidth) << where();
        ASSERT_EQ(rows, height / cellHeight) << where();
        ASSERT_EQ(capacity, columns * rows) << where();
        ASSERT_EQ(count, cells - capacity) << where();

        count = cells;
        width = startWidth;
        height = startHeight;
        capacity = FitCellsInPageMinArea(cellWidth, cellHeight, &count, &width, &height, minArea);
        ASSERT_TRUE(width >= 0 && width <= startWidth && height >= 0 && height <= startHeight)
            << where() << " -> " << width << "x" << height;
        ASSERT_EQ(capacity, (width / cellWidth) * (height / cellHeight)) << where();
        ASSERT_EQ(count, cells - capacity) << where();
    }
}

}  // namespace
