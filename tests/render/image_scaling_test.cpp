/*
 * Checks how ImageBuffer shrinks images, fills transparent pixels with nearby colour and upsamples
 * into them, for 8-bit and, in part, float pixels. Small images with results worked out by hand
 * come first. Larger patterned images then go as raw files through a temporary folder to a Python
 * script that models the same steps, and its output files are compared with the results here. The
 * input must be written before the script runs, and its outputs are read only after it has
 * reported success. The script and the test have to agree on size, channel count and element type,
 * as the raw files carry no header.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "render/image_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

// Reads four bytes, so the image must have 4 channels. The vector lets a whole pixel be compared,
// and printed on failure.
std::vector<uint8_t> Pixel4(const ImageBuffer& image, int x, int y) {
    const uint8_t* p = image.Pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// The reductions write into the object they are called on and take the source as argument; the two
// sizes decide how many source pixels go into each block.
TEST(ImageScalingTest, BoxReductions) {
    // 4 x 4, one channel shown in every byte of each pixel.
    std::vector<uint8_t> pixels;
    // Byte k of pixel i is i * 10 + k, at most 153, so no value wraps and each channel can be told
    // from the others.
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 4; ++k) pixels.push_back(static_cast<uint8_t>(i * 10 + k));
    ScopedImage source, half, odd;
    MakeImage(source, 4, 4, 4, true, pixels);
    MakeImage(half, 2, 2, 4, true, {});
    half.DownsampleBox(source);
    // Block of pixels 0, 1, 4, 5: (0 + 10 + 40 + 50) / 4 = 25.
    EXPECT_EQ(Pixel4(half, 0, 0), (std::vector<uint8_t>{25, 26, 27, 28}));
    // Block of pixels 10, 11, 14, 15: (100 + 110 + 140 + 150) / 4 = 125.
    EXPECT_EQ(Pixel4(half, 1, 1), (std::vector<uint8_t>{125, 126, 127, 128}));
    // A 3 x 3 destination copies the source pixel at (x * 4 / 3, y * 4 / 3).
    MakeImage(odd, 3, 3, 4, true, {});
    // The block size is the whole part of 4 / 3, which is 1, so nothing is averaged. Destination
    // columns 0, 1, 2 start at 0, 4 / 3 = 1 and 8 / 3 = 2, which leaves the last source column and
    // row out.
    odd.DownsampleBox(source);
    EXPECT_EQ(Pixel4(odd, 2, 1), Pixel4(source, 2, 1));
    EXPECT_EQ(Pixel4(odd, 1, 2), Pixel4(source, 1, 2));

    // One opaque red pixel among three transparent ones.
    ScopedImage block, weighted;
    MakeImage(block, 2, 2, 4, true, {0, 0, 255, 255, 9, 9, 9, 0, 0, 0, 0, 0, 7, 7, 7, 0});
    MakeImage(weighted, 1, 1, 4, true, {});
    // Colour is weighted by alpha, so the 9s and 7s of the transparent pixels count for nothing
    // and red stays 255 * 255 / 255 = 255. Alpha is a plain average: 255 / 4, cut to 63.
    weighted.DownsampleAlphaWeighted(block);
    EXPECT_EQ(Pixel4(weighted, 0, 0), (std::vector<uint8_t>{0, 0, 255, 63}));

    ScopedImage quad, halved;
    MakeImage(quad, 2, 2, 4, true, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 6, 6, 6, 6});
    MakeImage(halved, 1, 1, 4, true, {});
    // Each channel gives (1 + 2 + 3 + 6) / 4 = 3.
    halved.HalveBox(quad);
    EXPECT_EQ(Pixel4(halved, 0, 0), (std::vector<uint8_t>{3, 3, 3, 3}));

    // An empty source clears the destination; channel counts must agree.
    ScopedImage empty;
    // half still holds the averages from above, so zeros here show that it really was cleared.
    half.DownsampleBox(empty);
    EXPECT_EQ(Pixel4(half, 1, 1), (std::vector<uint8_t>{0, 0, 0, 0}));
    ScopedImage rgb;
    MakeImage(rgb, 4, 4, 3, false, std::vector<uint8_t>(48, 5));
    // 3 channels against 4: none of the 5s may reach the destination, which is zero from the step
    // before.
    half.DownsampleBox(rgb);
    EXPECT_EQ(Pixel4(half, 1, 1), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(ImageScalingTest, FloatBoxStaysInsideTheSource) {
    ScopedImage source, down, up;
    source.Create(4, 2, true, kPixelsFloat, 3);
    // Channel c of pixel i holds 4 * i + c, so each float equals its own index in the buffer.
    for (int i = 0; i < 32; ++i) source.pixelsFloat[i] = static_cast<float>(i);
    down.Create(2, 1, true, kPixelsFloat, 3);
    down.DownsampleBox(source);
    // Pixel 0 averages source pixels 0, 1, 4, 5: floats 0, 4, 16, 20 at channel 0.
    EXPECT_FLOAT_EQ(down.pixelsFloat[0], 10.0f);
    // Pixel 1 averages source pixels 2, 3, 6, 7: (8 + 12 + 24 + 28) / 4 = 18.
    EXPECT_FLOAT_EQ(down.pixelsFloat[4], 18.0f);
    // A larger destination repeats the last source pixels instead of reading past them.
    up.Create(6, 3, true, kPixelsFloat, 3);
    up.DownsampleBox(source);
    // Pixel (5, 2) lies beyond the 4 x 2 source and is held at its last pixel (3, 1), whose first
    // float is 28.
    EXPECT_FLOAT_EQ(up.pixelsFloat[(2 * 6 + 5) * 4], source.pixelsFloat[(1 * 4 + 3) * 4]);
}

TEST(ImageScalingTest, DiscAverageAndSmallFills) {
    ScopedImage clear;
    MakeImage(clear, 5, 5, 4, true, std::vector<uint8_t>(100, 0));
    // Starts at 1 so that the zeros below must have been written. Transparent pixels aren't
    // counted in the disc, so here the count is 0 and the average has to come out as zero without
    // a division.
    float avg[4] = {1, 1, 1, 1};
    clear.AverageDisc(2, 2, 3, avg);
    EXPECT_EQ(avg[0] + avg[1] + avg[2] + avg[3], 0.0f);

    // One 1 x 1 level {127, 127, 127, 127}: the transparent pixel takes white.
    ScopedImage pair;
    MakeImage(pair, 2, 1, 4, true, {255, 255, 255, 255, 0, 0, 0, 0});
    // Radius 0 skips the disc search and leaves the work to the mip chain. It changes colour only,
    // so the filled pixel keeps alpha 0.
    pair.FillTransparent(0, true);
    EXPECT_EQ(Pixel4(pair, 0, 0), (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(Pixel4(pair, 1, 0), (std::vector<uint8_t>{255, 255, 255, 0}));

    // A 1 x 1 image has a chain of one level and fills itself.
    ScopedImage one;
    MakeImage(one, 1, 1, 4, true, {40, 80, 120, 128});
    // The disc search finds only the pixel itself and changes nothing. Blending then adds the
    // level, a copy of the pixel: its share of the alpha is 128 * 127 / 255 = 63, the colour
    // weight 63 * 255 / 128 = 125. For the first channel (40 * 255 + 125 * 40) / (128 + 63) =
    // 15200 / 191, cut to 79.
    one.FillTransparent(4, true);
    EXPECT_EQ(Pixel4(one, 0, 0), (std::vector<uint8_t>{79, 159, 238, 128}));

    // Images without alpha are left alone.
    ScopedImage rgb;
    MakeImage(rgb, 2, 1, 3, false, {1, 2, 3, 4, 5, 6});
    // Three channels have no alpha to look at, so the bytes must come back unchanged even with a
    // radius and mips asked for.
    rgb.FillTransparent(4, true);
    EXPECT_EQ(rgb.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    // The float twin: the disc search gives a transparent pixel next to
    // opaque red that red, alpha included.
    ScopedImage f;
    f.Create(2, 1, true, kPixelsFloat, 3);
    // The second pixel has colour but no alpha. That colour must not survive: the fill replaces it
    // with the average of the visible pixels around it.
    const float px[8] = {1, 0, 0, 1, 0.5f, 0.5f, 0.5f, 0};
    std::copy(px, px + 8, f.pixelsFloat);
    f.FillTransparent(4, true);
    EXPECT_FLOAT_EQ(f.pixelsFloat[4], 1.0f);
    EXPECT_FLOAT_EQ(f.pixelsFloat[5], 0.0f);
    // Unlike the mip step, which changes colour only, the disc search writes the alpha of the
    // average too.
    EXPECT_FLOAT_EQ(f.pixelsFloat[7], 1.0f);

    // From mips: a transparent pixel takes the colour of its opaque surroundings.
    ScopedImage m;
    std::vector<uint8_t> grid;
    for (int i = 0; i < 16; ++i) {
        // Index 5 in rows of 4 is pixel (1, 1), the one read back below.
        const bool hole = i == 5;
        grid.insert(grid.end(),
                    {static_cast<uint8_t>(hole ? 0 : 30), static_cast<uint8_t>(hole ? 0 : 60),
                     static_cast<uint8_t>(hole ? 0 : 90), static_cast<uint8_t>(hole ? 0 : 255)});
    }
    MakeImage(m, 4, 4, 4, true, grid);
    m.FillTransparentFromMips();
    const std::vector<uint8_t> filled = Pixel4(m, 1, 1);
    // Averages that include the hole are cut to whole numbers before alpha is divided out again,
    // so the colour may miss by one. For a block with three pixels of 30, (3 * 30) / 4 gives 22
    // and the alpha 765 / 4 gives 191; 22 * 255 / 191 is 29.
    EXPECT_NEAR(filled[0], 30, 1);
    EXPECT_NEAR(filled[1], 60, 1);
    EXPECT_NEAR(filled[2], 90, 1);
    // The hole gets a colour but stays transparent.
    EXPECT_EQ(filled[3], 0);
}

// Each half-size pixel stands for a 2 x 2 block of the target. The pixels it fills become opaque,
// and a neighbour outside the half image is replaced by the pixel itself.
TEST(ImageScalingTest, UpsamplingIntoTransparentPixels) {
    ScopedImage half, target, diagonal;
    MakeImage(half, 2, 1, 3, false, {40, 40, 40, 80, 80, 80});
    std::vector<uint8_t> clear(4 * 4 * 2, 0);
    MakeImage(target, 4, 2, 4, true, clear);
    // Its colour differs from both source colours, so an overwrite would show.
    target.Pixel(3, 1)[3] = 255;  // an opaque pixel is kept
    target.Pixel(3, 1)[0] = 7;
    MakeImage(diagonal, 4, 2, 4, true, clear);
    // The direction is the reverse of the reductions: the object is the source here and the
    // argument is written to.
    half.UpsampleIntoTransparent(target);
    half.UpsampleIntoTransparentDiagonal(diagonal);
    // (0, 0): left neighbour outside, w = 4 x 40 = 160; x 255 / 1020 = 40.
    EXPECT_EQ(Pixel4(target, 0, 0), (std::vector<uint8_t>{40, 40, 40, 255}));
    // (3, 0) of half pixel 1: upper neighbour outside: 4 x 80 -> 80.
    EXPECT_EQ(Pixel4(target, 3, 0), (std::vector<uint8_t>{80, 80, 80, 255}));
    // (2, 1) of half pixel 1 looks below (outside) -> 80; (1, 1) of pixel 0
    // looks right: 3 x 40 + 80 = 200 -> 50.
    EXPECT_EQ(Pixel4(target, 1, 1), (std::vector<uint8_t>{50, 50, 50, 255}));
    EXPECT_EQ(Pixel4(target, 3, 1), (std::vector<uint8_t>{7, 0, 0, 255}));
    // In a one-row half image every diagonal neighbour lies outside.
    EXPECT_EQ(Pixel4(diagonal, 1, 0), (std::vector<uint8_t>{40, 40, 40, 255}));
}

// Box reductions against numpy (and Pillow's reduce, which rounds where
// this truncates) and the 8-bit fill of the PSD composite against a numpy
// model of the same steps.
TEST(ImageScalingTest, NumpyAndPillowAgree) {
    // The reference values exist only as output of the script, so without Python there is nothing
    // to compare with.
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    constexpr int w = 24, h = 18;
    std::vector<uint8_t> pixels = PatternBytes(w * h * 4, 77);
    // Transparent holes and premultiplied colour, as the composite has them.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &pixels[(y * w + x) * 4];
            // The holes are blocks of 5 x 4 pixels. Alpha is cleared before the colour is
            // multiplied by it, so the colour in a hole becomes 0 as well; elsewhere a colour of
            // 200 with alpha 128 becomes 200 * 128 / 255 = 100.
            if ((x / 5 + y / 4) % 3 == 0) p[3] = 0;
            for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(p[k] * p[3] / 255);
        }
    TempFolder folder;
    ASSERT_TRUE(WriteBytes(folder / "in.raw", pixels));
    bool ok = false;
    // The model of the fill tries discs of radius 1 up to radius - 1 and takes the first with an
    // average alpha above 32. It then builds box-reduced levels down to 1 x 1, fills each with
    // radius 6 and blends them in from the finest on until the pixel is covered. It uses
    // whole-number division at the same points, as the results are compared byte for byte.
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
from PIL import Image
folder, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
src = np.frombuffer(open(folder + '/in.raw', 'rb').read(), np.uint8).reshape(h, w, 4)
def save(name, a):
    open(folder + '/' + name + '.raw', 'wb').write(np.ascontiguousarray(a, np.uint8).tobytes())

def box(s, dw, dh):
    sh, sw = s.shape[:2]
    fx, fy = max(1, sw // dw), max(1, sh // dh)
    out = np.zeros((dh, dw, s.shape[2]), np.int64)
    for y in range(dh):
        for x in range(dw):
            sx, sy = x * sw // dw, y * sh // dh
            out[y, x] = s[sy:sy + fy, sx:sx + fx].astype(np.int64).sum((0, 1)) // (fx * fy)
    return out

save('box3', box(src, 8, 6))
save('box5x4', box(src, 4, 4))
# 'RGBa' (premultiplied) is reduced channel by channel, like the box filter.
save('pil3', np.asarray(Image.frombytes('RGBa', (w, h), src.tobytes()).reduce(3)))
a = src[..., 3].astype(np.int64)
c = src[..., :3].astype(np.int64)
aw = np.zeros((6, 8, 4), np.int64)
for y in range(6):
    for x in range(8):
        A = a[3*y:3*y+3, 3*x:3*x+3].sum()
        for k in range(3):
            aw[y, x, k] = (c[3*y:3*y+3, 3*x:3*x+3, k] * a[3*y:3*y+3, 3*x:3*x+3]).sum() // A if A else 0
        aw[y, x, 3] = A // 9
save('weighted', aw)

def disc(img, x, y, r):
    H, W = img.shape[:2]
    s = np.zeros(4); n = 0
    for k in range(-r, r + 1):
        for i in range(-r, r + 1):
            px, py = x + i, y + k
            if 0 <= px < W and 0 <= py < H and i * i + k * k <= r * r and img[py, px, 3] != 0:
                s += img[py, px]; n += 1
    return s / n if n else np.zeros(4)

def fill(img, radius, mips):
    img = img.astype(np.int64).copy()
    H, W = img.shape[:2]
    if radius >= 1:
        img[img[..., 3] == 0, :3] = 0
        copy = img.copy()
        for y in range(H):
            for x in range(W):
                if img[y, x, 3] == 255: continue
                for r in range(1, radius):
                    avg = disc(copy, x, y, r)
                    if avg[3] > 32:
                        img[y, x] = avg.astype(np.int64); break
    if not mips: return img
    levels, lw, lh, prev = [], W, H, img
    while True:
        lw, lh = max(1, lw // 2), max(1, lh // 2)
        lev = box(prev, lw, lh)
        if radius != 0: lev = fill(lev, 6, False)
        levels.append(lev); prev = lev
        if lw == 1 and lh == 1: break
    for y in range(H):
        for x in range(W):
            p = img[y, x]
            if p[3] == 255: continue
            sums = p[:3] * 255; u = int(p[3])
            for lev in levels:
                l = lev[y * lev.shape[0] // H, x * lev.shape[1] // W]
                s = int(l[3])
                if s == 0: continue
                F = s * (255 - u) // 255; Hh = F * 255 // s
                sums = sums + Hh * l[:3]; u += F
                if u >= 255: break
            if u >= 1: img[y, x, :3] = np.minimum(sums // u, 255)
    return img

save('fill', fill(src, 4, True))
print('done')
)PY",
                                      {folder.path(), std::to_string(w), std::to_string(h)}, &ok);
    // Prints what the script wrote when it fails, which is the only hint at what went wrong inside
    // it.
    ASSERT_TRUE(ok) << out;

    ScopedImage source;
    MakeImage(source, w, h, 4, true, pixels);
    ScopedImage box3, box54, weighted;
    MakeImage(box3, 8, 6, 4, true, {});
    box3.DownsampleBox(source);
    EXPECT_EQ(box3.Bytes(), ReadBytes(folder / "box3.raw"));
    // 18 rows don't divide evenly by 4: the blocks are 18 / 4 = 4 rows high and start at rows 0,
    // 4, 9 and 13, so rows 8 and 17 go into no block. The 8 x 6 case above divides evenly into 3 x
    // 3 blocks.
    MakeImage(box54, 4, 4, 4, true, {});
    box54.DownsampleBox(source);
    EXPECT_EQ(box54.Bytes(), ReadBytes(folder / "box5x4.raw"));
    MakeImage(weighted, 8, 6, 4, true, {});
    // Blocks that lie wholly in a hole have an alpha sum of 0 and must give zero colour instead of
    // a division by zero.
    weighted.DownsampleAlphaWeighted(source);
    EXPECT_EQ(weighted.Bytes(), ReadBytes(folder / "weighted.raw"));

    const std::vector<uint8_t> pil = ReadBytes(folder / "pil3.raw");
    const std::vector<uint8_t> ours = box3.Bytes();
    ASSERT_EQ(pil.size(), ours.size());
    // Rounding and cutting differ by one at most: a block sum of 14 over 9 pixels gives 2 in
    // Pillow and 1 here. The bytes are widened to int before the subtraction, so a negative
    // difference doesn't wrap.
    for (size_t i = 0; i < pil.size(); ++i) ASSERT_LE(std::abs(pil[i] - ours[i]), 1) << i;

    // The fill works in place, so it has to come after the reductions that read the same source.
    source.FillTransparent(4, true);
    EXPECT_EQ(source.Bytes(), ReadBytes(folder / "fill.raw"));
}

// The float fill (disc search, then a float mip chain) against a numpy model
// of the same steps in single precision.
TEST(ImageScalingTest, FloatFillAgreesWithNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // Odd sizes make the mip chain uneven: 13 x 9 goes to 6 x 4, 3 x 2 and 1 x 1. The first step
    // takes 2 x 2 blocks, so the last column and row of the image enter no level.
    constexpr int w = 13, h = 9;
    std::vector<float> pixels(w * h * 4);
    // The w * h bytes past the colour data supply the alpha of the partly transparent pixels, so
    // alpha doesn't depend on the colour bytes.
    const std::vector<uint8_t> noise = PatternBytes(pixels.size() + w * h, 31);
    for (int i = 0; i < w * h; ++i) {
        // The test for a hole comes first: (0, 0) meets both conditions and becomes a hole, (3, 1)
        // is partly transparent and (4, 1) is opaque.
        const int x = i % w, y = i / w;
        // Transparent holes, partly transparent pixels, opaque elsewhere;
        // colour premultiplied.
        const float a = (x / 3 + y / 2) % 3 == 0 ? 0.0f
                        : (x + y) % 4 == 0       ? noise[pixels.size() + i] / 255.0f
                                                 : 1.0f;
        for (int k = 0; k < 3; ++k) pixels[i * 4 + k] = noise[i * 4 + k] / 255.0f * a;
        pixels[i * 4 + 3] = a;
    }
    TempFolder folder;
    // Raw floats in memory order, 13 * 9 * 4 = 468 of them, which the script reads back as float32
    // and shapes into rows of w pixels.
    ASSERT_TRUE(WriteBytes(folder / "in.f32", reinterpret_cast<const uint8_t*>(pixels.data()),
                           pixels.size() * sizeof(float)));
    bool ok = false;
    // The model adds up each box in single precision, row by row, because the order of float
    // additions affects the last bits. Disc averages are summed in double and then cut to single.
    // The fill is run twice, with radius 4 and with radius 0, each into a file of its own.
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
f32 = np.float32
folder, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
src = np.frombuffer(open(folder + '/in.f32', 'rb').read(), np.float32).reshape(h, w, 4).copy()

def box(s, dw, dh):
    sh, sw = s.shape[:2]
    fx, fy = max(1, sw // dw), max(1, sh // dh)
    out = np.zeros((dh, dw, 4), np.float32)
    sc = f32(1) / f32(fx * fy)
    for y in range(dh):
        for x in range(dw):
            acc = np.zeros(4, np.float32)
            for r in range(fy):
                for c in range(fx):
                    acc = acc + s[min(y * fy + r, sh - 1), min(x * fx + c, sw - 1)]
            out[y, x] = acc * sc
    return out

def disc(img, x, y, r):
    H, W = img.shape[:2]
    s = np.zeros(4); n = 0
    for k in range(-r, r + 1):
        for i in range(-r, r + 1):
            px, py = x + i, y + k
            if 0 <= px < W and 0 <= py < H and i * i + k * k <= r * r and img[py, px, 3] != 0:
                s += img[py, px].astype(np.float64); n += 1
    return (s / n).astype(np.float32) if n else np.zeros(4, np.float32)

def fill(img, radius, mips):
    img = img.copy()
    H, W = img.shape[:2]
    if radius > 0:
        img[img[..., 3] == 0, :3] = 0
        copy = img.copy()
        for y in range(H):
            for x in range(W):
                if img[y, x, 3] >= 1: continue
                for r in range(1, radius):
                    a = disc(copy, x, y, r)
                    if a[3] > f32(0.125):
                        img[y, x] = a; break
    if not mips: return img
    levels, lw, lh, prev = [], W, H, img
    while True:
        lw, lh = max(1, lw // 2), max(1, lh // 2)
        lev = box(prev, lw, lh)
        if radius != 0: lev = fill(lev, 6, False)
        levels.append(lev); prev = lev
        if lw == 1 and lh == 1: break
    for y in range(H):
        for x in range(W):
            p = img[y, x]
            o = f32(p[3])
            if o >= 1: continue
            col = p[:3].copy()
            for lev in levels:
                l = lev[y * lev.shape[0] // H, x * lev.shape[1] // W]
                v = f32(l[3])
                if v == 0: continue
                wgt = (f32(1) - o) * v
                col = col + l[:3] * (f32(1) - o)
                o = f32(o + wgt)
                if o >= 1: break
            if o > 0: img[y, x, :3] = col / o
    return img

open(folder + '/fill.f32', 'wb').write(fill(src, 4, True).astype(np.float32).tobytes())
open(folder + '/fill0.f32', 'wb').write(fill(src, 0, True).astype(np.float32).tobytes())
print('done')
)PY",
                                      {folder.path(), std::to_string(w), std::to_string(h)}, &ok);
    ASSERT_TRUE(ok) << out;
    // Radius 4 runs the disc search on the image and on its levels before blending; radius 0
    // leaves both unsearched and tests the mip blending alone.
    for (const int radius : {4, 0}) {
        // A new image for each radius, since the fill overwrites its input.
        ScopedImage image;
        ASSERT_TRUE(image.Create(w, h, true, kPixelsFloat, 3));
        std::copy(pixels.begin(), pixels.end(), image.pixelsFloat);
        image.FillTransparent(radius, true);
        const std::vector<uint8_t> bytes = ReadBytes(folder / (radius ? "fill.f32" : "fill0.f32"));
        // Has to hold before the copy: a longer file would run past the end of expected, and a
        // shorter one would leave zeros to compare with.
        ASSERT_EQ(bytes.size(), pixels.size() * sizeof(float));
        std::vector<float> expected(pixels.size());
        std::memcpy(expected.data(), bytes.data(), bytes.size());
        // The small tolerance allows for rounding in the last bits, which may differ between numpy
        // and the compiled code.
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(image.pixelsFloat[i], expected[i], 1e-5f) << radius << " " << i;
    }
}

}  // namespace
