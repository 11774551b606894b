// The post-processing chain: its sample tables against numpy and scipy, the
// levels of the final pass, and the chain drawn headless with the demo
// shader package: the luminance probe, the bloom pyramid and the final pass
// against numpy applying the same kernels to the same input.
#include "render/post_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/camera.h"
#include "render/image_buffer.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/render_device_test_support.h"
#include "render/render_flags.h"
#include "render/render_shaders.h"
#include "render/render_targets.h"
#include "render/screen_filter.h"
#include "render/screen_quad.h"
#include "render/shader_package.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/base/mt_random.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

// Reading stops at the first token that is not a number, with no error raised. A script that
// prints a message instead of values therefore yields a short or empty list, and the caller has to
// compare the size with what it expects before indexing.
std::vector<double> Numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> out;
    double v;
    while (in >> v) out.push_back(v);
    return out;
}

// --- Sample tables -------------------------------------------------------

constexpr const char* kTables = R"PY(
import sys
import numpy as np
from scipy.signal.windows import gaussian
w, h, gain, sigma = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
rows = []
k = [(i, j, np.exp(-0.5 * (i * i + j * j)) / np.sqrt(2 * np.pi))
     for i in range(-2, 3) for j in range(-2, 3) if abs(i) + abs(j) < 3]
total = sum(t[2] for t in k)
rows += [(i / w, j / h, 0, g / total) for i, j, g in k]
taps = gaussian(15, sigma) * gain / np.sqrt(2 * np.pi * sigma * sigma)
rows += [(i / w, 0, 0, taps[i + 7]) for i in range(-7, 8)]
rows += [(0, i / h, 0, taps[i + 7]) for i in range(-7, 8)]
rows += [((i - 1) / w, (j - 1) / h, 0, 0) for i in range(4) for j in range(4)]
rows += [(0, 0, 0, 0), (1 / w, 0, 0, 0), (0, 1 / h, 0, 0), (1 / w, 1 / h, 0, 0)]
print(' '.join(repr(float(v)) for r in rows for v in r))
)PY";

// Five tables are built, flattened row by row and compared by index with the numbers the script
// prints. The script gives 13 + 15 + 15 + 16 + 4 = 63 rows of four values, so 252 numbers are
// expected.
TEST(PostTables, MatchNumpyAndScipy) {
    // The expected values exist only in the script's output, so without an interpreter the test is
    // skipped, not failed. GTEST_SKIP returns from the test body.
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    // Width and height differ so that swapped axes show: one texel is 1/128 across but 1/64 down.
    // These four values are repeated as text in the RunPython call below and have to be changed
    // there too.
    const uint32_t w = 128, h = 64;
    const float gain = 2.0f, sigma = 3.0f;
    float gauss[kGauss5x5Taps][4], h15[kGauss15Taps][4], v15[kGauss15Taps][4];
    float box4[kBox4x4Taps][4], box2[kBox2x2Taps][4];
    BuildGaussKernel(gauss, w, h);
    BuildGauss15Horizontal(h15, w, gain, sigma);
    BuildGauss15Vertical(v15, h, gain, sigma);
    BuildBox4x4Offsets(box4, w, h);
    BuildBox2x2Offsets(box2, w, h);
    std::vector<float> ours;
    // The order of the entries has to match the order in which kTables appends its rows, because
    // nothing but the position ties a number of ours to one of the script's.
    const struct {
        const float (*rows)[4];
        int count;
    } tables[] = {{gauss, kGauss5x5Taps},
                  {h15, kGauss15Taps},
                  {v15, kGauss15Taps},
                  {box4, kBox4x4Taps},
                  {box2, kBox2x2Taps}};
    for (const auto& t : tables) {
        for (int r = 0; r < t.count; ++r) ours.insert(ours.end(), t.rows[r], t.rows[r] + 4);
    }
    bool ok = false;
    const std::string out = RunPython(kTables, {"128", "64", "2", "3"}, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<double> want = Numbers(out);
    // The loop below runs to the size of want and indexes ours with the same counter, so unequal
    // lengths have to end the test here.
    ASSERT_EQ(want.size(), ours.size());
    double sum = 0.0;
    // The weights sit in the fourth component of each row. They have to add up to 1, or the blur
    // would brighten or darken a flat picture.
    for (int r = 0; r < kGauss5x5Taps; ++r) sum += gauss[r][3];
    EXPECT_NEAR(sum, 1.0, 1e-6);
    // The tolerance is an absolute 1e-6 plus a relative part, so the many entries that are exactly
    // 0 still have some room. Four values make a row, hence i / 4 in the message.
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(ours[i], want[i], 1e-6 + 1e-6 * std::fabs(want[i])) << "entry " << i / 4;
    // The divisor is the square root of 2 pi sigma squared, not 2 pi sigma squared itself. For x =
    // 1, y = 2, sigma = 1.5 that is exp(-5 / 4.5) / sqrt(14.137), about 0.0875.
    EXPECT_NEAR(Gaussian2D(1.0f, 2.0f, 1.5f),
                std::exp(-5.0 / (2 * 2.25)) / std::sqrt(2 * 3.14159265358979 * 2.25), 1e-7);
}

// --- Levels and the final variant ---------------------------------------

PostParam Set(float v) {
    PostParam p;
    p.Set(v);
    return p;
}

TEST(PostLevels, Cases) {
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing and so convert to a plain function pointer.
        // Each one receives a freshly constructed block and sets just the fields its case is
        // about.
        void (*fill)(PostEffectParams&);
        bool brighten;
        PostLevels want;
    };
    // In the parameter arrays index 0 applies to all three channels and 1 to 3 to one channel
    // each, while the expected arrays count channels from 0. In the brightened cases the scale is
    // 3.5 times the curve at 0.3: exponent 1 gives 1.05 and exponent 2 gives 3.5 × 0.09 = 0.315. A
    // black point of 0.5 lies above 0.3, so that channel gives 0.
    const Case cases[] = {
        {"defaults are the identity", [](PostEffectParams&) {}, false, PostLevels()},
        {"gamma0 0.1 blended with weight 1",
         [](PostEffectParams& p) {
             // The value arrives through Blend instead of being set directly, so this case also
             // covers the merge at full weight. A black point of 0.1 leaves a span of 0.9, hence
             // the scale of 1 / 0.9 in all channels.
             PostEffectParams other;
             other.gamma0[0] = Set(0.1f);
             p.Blend(other, 1.0f);
         },
         false,
         {{0.1f, 0.1f, 0.1f}, {1 / 0.9f, 1 / 0.9f, 1 / 0.9f}, {1, 1, 1}, {1, 1, 1}}},
        {"saturation clamped to 0..1, exponent raised to 0.1",
         [](PostEffectParams& p) {
             // The settings are offsets from 1. Saturation becomes 1 - 2 = -1, clamped to 0, then
             // 1.5, clamped to 1, then 0.75, which stays. The exponents become 0, raised to 0.1,
             // and 2.
             p.saturation[1] = Set(-2.0f);
             p.saturation[2] = Set(0.5f);
             p.saturation[3] = Set(-0.25f);
             p.gamma2[1] = Set(-1.0f);
             p.gamma2[3] = Set(1.0f);
         },
         false,
         {{0, 0, 0}, {1, 1, 1}, {0.1f, 1, 2}, {0, 1, 0.75f}}},
        {"white point on the black point stays finite",
         [](PostEffectParams& p) {
             // The black point rises to 0.5 and the white point falls to 1 - 0.5 = 0.5, so the
             // span between them is 0. The scale then comes from kLevelsEpsilon in place of the
             // span, which keeps it finite.
             p.gamma0[1] = Set(0.5f);
             p.gamma1[1] = Set(-0.5f);
         },
         false,
         {{0.5f, 0, 0}, {1 / kLevelsEpsilon, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"brighten: 3.5 x the curve at 0.3",
         [](PostEffectParams& p) { p.gamma2[2] = Set(1.0f); },
         true,
         {{0, 0, 0}, {1.05f, 3.5f * 0.09f, 1.05f}, {1, 2, 1}, {1, 1, 1}}},
        {"brighten below the black point gives 0, not NaN",
         [](PostEffectParams& p) { p.gamma0[1] = Set(0.5f); },
         true,
         {{0.5f, 0, 0}, {0, 1.05f, 1.05f}, {1, 1, 1}, {1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PostEffectParams params;
        c.fill(params);
        const PostLevels got = ComputePostLevels(params, c.brighten);
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(got.g0[k], c.want.g0[k]) << k;
            EXPECT_TRUE(std::isfinite(got.scale[k])) << k;
            // The tolerance is relative because the scale may be as large as 1 / kLevelsEpsilon.
            // Where 0 is expected it shrinks to nothing, so that channel has to be exactly 0.
            EXPECT_NEAR(got.scale[k], c.want.scale[k], 1e-5f * std::fabs(c.want.scale[k])) << k;
            EXPECT_FLOAT_EQ(got.g2[k], c.want.g2[k]) << k;
            EXPECT_FLOAT_EQ(got.saturation[k], c.want.saturation[k]) << k;
        }
    }
}

TEST(PostLevels, FinalVariant) {
    // The variant number is a sum of flags: depth of field adds 1, grain adds 2 and the simple
    // form adds 4. All three together give 7. The rows cover each flag alone, none and all.
    const struct {
        bool dof, grain, simple;
        int32_t want;
    } cases[] = {{false, false, false, 0},
                 {false, false, true, 4},
                 {true, false, false, 1},
                 {false, true, false, 2},
                 {true, true, true, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(PostFinalVariant(c.dof, c.grain, c.simple), c.want)
            << c.dof << c.grain << c.simple;
}

// --- Drawn headless -------------------------------------------------------

// Point-sampled taps on texel centres, edges clamped, 8-bit targets.
constexpr const char* kKernels = R"PY(
import sys
import numpy as np
from scipy.ndimage import correlate1d
def q(x): return np.clip(np.round(x), 0, 255)
def shifted(img, dx, dy):
    h, w = img.shape[:2]
    ys = np.clip(np.arange(h) + dy, 0, h - 1)
    xs = np.clip(np.arange(w) + dx, 0, w - 1)
    return img[ys][:, xs]
def gauss5(img):
    k = [(i, j, np.exp(-0.5 * (i * i + j * j)))
         for i in range(-2, 3) for j in range(-2, 3) if abs(i) + abs(j) < 3]
    total = sum(t[2] for t in k)
    return q(sum(shifted(img, i, j) * (g / total) for i, j, g in k))
def box2(img):
    h, w, c = img.shape
    return q(img.reshape(h // 2, 2, w // 2, 2, c).mean(axis=(1, 3)))
def box4(img):
    # taps (i - 1, j - 1) for i, j = 0..3 from each fourth texel
    acc = sum(shifted(img, i - 1, j - 1) for i in range(4) for j in range(4)) / 16
    return acc[::4, ::4]
def gauss15(img, strength, sx, sy):
    gain = np.sqrt(strength)
    def taps(s):
        i = np.arange(-7, 8)
        return gain * np.exp(-i * i / (2 * s * s)) / np.sqrt(2 * np.pi * s * s)
    h = q(correlate1d(img, taps(sx), axis=1, mode='nearest'))
    return q(correlate1d(h, taps(sy), axis=0, mode='nearest'))
def upsample(img):
    # bilinear at texel corners of a target twice as large
    h, w, c = img.shape
    pos = np.arange(2 * h) / 2 - 0.5
    lo = np.floor(pos).astype(int)
    f = (pos - lo)[:, None]
    a, b = np.clip(lo, 0, h - 1), np.clip(lo + 1, 0, h - 1)
    rows = img[a] * (1 - f[:, :, None]) + img[b] * f[:, :, None]
    cols = rows[:, a] * (1 - f[None, :, :]) + rows[:, b] * f[None, :, :]
    return cols
def lum(rgb): return rgb[..., 0] * 0.299 + rgb[..., 1] * 0.587 + rgb[..., 2] * 0.114
mode = sys.argv[1]
if mode == 'probe':
    n = int(sys.argv[2])
    rgb = np.frombuffer(bytes.fromhex(sys.argv[3]), np.uint8).reshape(n, n, 4)[..., 2::-1]
    print(repr(float(lum(box4(rgb / 255.0)).mean())))
elif mode == 'bloom':
    factor, glow, sx, sy = map(float, sys.argv[2:6])
    src = np.fromfile(sys.argv[6], np.uint8).reshape(256, 256, 4)[..., :3]
    src = src.astype(float)
    bright = q(np.maximum(src / 255 - glow, 0) * factor * 255)
    t5 = gauss5(bright)
    t6 = box2(t5)
    t7 = box2(t6)
    t8 = gauss15(gauss5(t6), 4.0, sx, sy)
    t9 = gauss15(gauss5(t7), 4.0, sx, sy)
    t8 = q(t8 + upsample(t9) * (127 / 255))
    sys.stdout.write(t8.astype(np.uint8).tobytes().hex())
elif mode == 'dof':
    # The frame averaged at the pixel and eight disc taps, reach pixels
    # times the factor target's red away, point-sampled, then the levels.
    w, h, reach = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    g0, scale, g2, sat = [np.array(list(map(float, sys.argv[5 + 3 * k:8 + 3 * k]))) for k in range(4)]
    frame = np.fromfile(sys.argv[17], np.uint8).reshape(h, w, 4)[..., 2::-1] / 255.0
    amount = np.fromfile(sys.argv[18], np.uint8).reshape(h, w, 4)[..., 2] / 255.0
    ys, xs = np.mgrid[0:h, 0:w]
    acc = np.zeros((h, w, 3))
    for tx, ty in [(0, 0), (1, 0), (-1, 0), (0, 1), (0, -1), (.5, .5), (-.5, .5), (.5, -.5), (-.5, -.5)]:
        sx = np.clip(np.floor(xs + 0.5 + tx * reach * amount), 0, w - 1).astype(int)
        sy = np.clip(np.floor(ys + 0.5 + ty * reach * amount), 0, h - 1).astype(int)
        acc += frame[sy, sx]
    col = np.clip((acc / 9 - g0) * scale, 0, 1) ** g2
    l = lum(col)[..., None]
    col = l + (col - l) * sat
    sys.stdout.write(q(col[..., ::-1] * 255).astype(np.uint8).tobytes().hex())
elif mode == 'grain':
    # Levels, then the noise's red (n x n texels over 64 pixels, bilinear,
    # wrapped) at the pixel moved by the random offset, less a half, times
    # the grain.
    w, h, grain, ox, oy = int(sys.argv[2]), int(sys.argv[3]), *map(float, sys.argv[4:7])
    g0, scale, g2, sat = [np.array(list(map(float, sys.argv[7 + 3 * k:10 + 3 * k]))) for k in range(4)]
    frame = np.fromfile(sys.argv[19], np.uint8).reshape(h, w, 4)[..., 2::-1] / 255.0
    n = int(sys.argv[21])
    noise = np.fromfile(sys.argv[20], np.uint8).reshape(n, n, 4)[..., 2] / 255.0
    col = np.clip((frame - g0) * scale, 0, 1) ** g2
    l = lum(col)[..., None]
    col = l + (col - l) * sat
    px = (np.arange(w) + 0.5 + ox) * n / 64 - 0.5
    py = (np.arange(h) + 0.5 + oy) * n / 64 - 0.5
    x0, y0 = np.floor(px).astype(int), np.floor(py).astype(int)
    fx, fy = (px - x0)[None, :], (py - y0)[:, None]
    a, b = x0 % n, (x0 + 1) % n
    c, d = y0 % n, (y0 + 1) % n
    n = (noise[c][:, a] * (1 - fx) + noise[c][:, b] * fx) * (1 - fy) + \
        (noise[d][:, a] * (1 - fx) + noise[d][:, b] * fx) * fy
    col = np.clip(col + ((n - 0.5) * grain)[..., None], 0, 1)
    sys.stdout.write(q(col[..., ::-1] * 255).astype(np.uint8).tobytes().hex())
elif mode == 'radial':
    # Eight bilinear taps from the pixel's texel corner towards the centre.
    from scipy.ndimage import map_coordinates
    n, extent, cx, cy = int(sys.argv[2]), *map(float, sys.argv[3:6])
    src = np.fromfile(sys.argv[6], np.uint8).reshape(n, n, 4).astype(float)
    v = np.arange(n) / n
    u, t = np.meshgrid(v, v)
    acc = np.zeros((n, n, 4))
    for k in range(8):
        su = u + (cx - u) * extent * k / 8
        sv = t + (cy - t) * extent * k / 8
        for ch in range(4):
            acc[..., ch] += map_coordinates(src[..., ch], [sv * n - 0.5, su * n - 0.5], order=1,
                                            mode='nearest')
    sys.stdout.write(q(acc / 8).astype(np.uint8).tobytes().hex())
elif mode == 'final':
    g0, scale, g2, sat = [np.array(list(map(float, sys.argv[2 + 3 * k:5 + 3 * k]))) for k in range(4)]
    n = int(sys.argv[14])
    frame = np.fromfile(sys.argv[15], np.uint8).reshape(-1, 4)[:, 2::-1] / 255.0
    col = np.clip((frame - g0) * scale, 0, 1) ** g2
    l = lum(col)[:, None]
    col = l + (col - l) * sat
    sys.stdout.write(q(col[:, ::-1] * 255).astype(np.uint8).tobytes().hex())
)PY";

// A test fills surfaces with known colours, runs the part of the chain it is about and reads the
// result back. The expected picture is computed from the input as it was read back from the
// surface or uploaded to the texture, so rounding in the fills cannot enter the comparison.
class PostChainPixels : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        // The package is opened before Start, and the chain is created only once CheckAndRestore
        // has succeeded and the device pointer is known to be there. A failed ASSERT leaves SetUp
        // early and the test body is then not run.
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        ASSERT_NE(d, nullptr);
        chain.Create(device);
        for (uint32_t i = 0; i < kPostTargetCount; ++i)
            ASSERT_NE(chain.targets[i].surface, nullptr) << i;
        // The result of ResetDefaults is kept in reserved because Apply looks at that field: with
        // 0 there it returns 0 and draws nothing, which a test below relies on.
        view.post.reserved = view.post.params.ResetDefaults();
        view.colourTarget = &device.backBuffer;
        view.depthTarget = &device.depthStencil;
        view.rect[2] = float(device.backBuffer.width);
        view.rect[3] = float(device.backBuffer.height);
        DebugRender.wireframe = 0;
    }
    // The tests change process-wide settings, so the values saved at construction are put back
    // here for whichever test runs next. Google Test calls TearDown after a failed ASSERT as well,
    // so an early return from a test still restores them.
    void TearDown() override {
        chain.Release();
        DebugRender.wireframe = 0;
        FrameOptions = savedFrame_;
        MainViewParams.dofFocal = savedFocal_;
        std::memcpy(device.options.shaderOptions, savedShaderOptions_, sizeof(savedShaderOptions_));
        // The film grain test puts a pointer to a local record in this slot. Restoring it here
        // makes sure that pointer does not outlive the test even if the test ended early.
        device.globalImages[kGlobalNoiseImage] = savedNoise_;
    }

    // The final pass's levels for numpy: g0, scale, g2 and saturation.
    void AddLevels(std::vector<std::string>& args) const {
        // The levels come from the same function that the PostLevels cases check on their own. The
        // pixel tests therefore examine how the levels are applied to a picture, not how they are
        // derived.
        const PostLevels levels =
            ComputePostLevels(view.post.params, device.options.shaderOptions[2] != 0);
        for (const float* v : {levels.g0, levels.scale, levels.g2, levels.saturation}) {
            for (int k = 0; k < 3; ++k) args.push_back(std::to_string(v[k]));
        }
    }
    // A render target's BGRA bytes as a file for numpy, its path.
    std::string Save(const char* name, const std::vector<uint8_t>& bytes) {
        // EXPECT is used so that the path is returned even if the write fails; the failure is
        // recorded and the script then has no proper input to work on.
        EXPECT_TRUE(folder.Write(name, std::string(bytes.begin(), bytes.end())));
        return folder / name;
    }
    std::vector<uint8_t> ReadBack(uint32_t w, uint32_t h) {
        ImageBuffer back;
        std::vector<uint8_t> got(size_t(w) * h * 4);
        EXPECT_TRUE(ReadBackBuffer(device, &back));
        // With no pixels to copy, the zero-filled vector is returned at its full size. Callers can
        // go on indexing it, and the failure has already been recorded by the EXPECT above.
        if (back.Pixel(0, 0) == nullptr) return got;
        // Rows are copied one at a time through Pixel, so nothing is assumed about how far apart
        // the rows lie in the image buffer. The result is tightly packed, four bytes a pixel.
        for (uint32_t y = 0; y < h; ++y)
            std::memcpy(&got[size_t(y) * w * 4], back.Pixel(0, int32_t(y)), size_t(w) * 4);
        back.Free();
        return got;
    }
    // Every colour channel of the back buffer within two of numpy's BGR.
    void ExpectBackBuffer(const std::vector<uint8_t>& got, const std::string& out, uint32_t w,
                          uint32_t h) {
        // The script writes three bytes a pixel and the read-back holds four, hence the steps of 3
        // and 4 below; alpha is not compared. A failing ASSERT leaves only this helper, not the
        // test that called it.
        const std::vector<int> want = Bytes(out);
        ASSERT_EQ(want.size(), size_t(w) * h * 3);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(int(got[i * 4 + c]), want[i * 3 + c], 2)
                    << "pixel " << i % w << "," << i / w << " channel " << c;
            }
        }
    }
    // Upright stripes three pixels wide of two colours, crossed by a bar of
    // a third every sixteen rows: detail in both directions.
    void FillStripes(gpu::Surface* surface, uint32_t w, uint32_t h) {
        // The last stripe is cut at the edge by std::min. With a width of 640 it starts at 639 and
        // is one pixel wide, where a full stripe would reach past the surface.
        for (uint32_t x = 0; x < w; x += 3)
            Fill(surface, int32_t(x), 0, int32_t(std::min(x + 3, w)), int32_t(h),
                 (x / 3) % 2 ? 0xFFE0A040u : 0xFF2050C0u);
        for (uint32_t y = 0; y < h; y += 16)
            Fill(surface, 0, int32_t(y), int32_t(w), int32_t(std::min(y + 4, h)), 0xFF10F080u);
    }

    // BGRA bytes of a render target.
    std::vector<uint8_t> Read(gpu::Surface* surface, uint32_t w, uint32_t h) {
        // A render target in video memory cannot normally be locked, so it is first copied into a
        // system-memory surface. GetRenderTargetData needs both to have the same size and format,
        // so w and h have to be the full size of the surface and its format A8R8G8B8.
        std::vector<uint8_t> out(size_t(w) * h * 4);
        gpu::Surface* copy = nullptr;
        EXPECT_EQ(d->CreateOffscreenPlainSurface(w, h, gpu::Format::A8R8G8B8, gpu::Pool::SystemMem,
                                                 &copy),
                  gpu::kOk);
        if (copy == nullptr) return out;
        EXPECT_EQ(d->GetRenderTargetData(surface, copy), gpu::kOk);
        gpu::LockedRect locked;
        EXPECT_EQ(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly), gpu::kOk);
        // The locked rows may be padded, so the source advances by the pitch while the output
        // advances by exactly w * 4 bytes.
        for (uint32_t row = 0; row < h; ++row)
            std::memcpy(&out[size_t(row) * w * 4],
                        static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch, w * 4);
        copy->UnlockRect();
        copy->Release();
        return out;
    }
    void Fill(gpu::Surface* surface, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
              uint32_t colour) {
        // Right and bottom are exclusive, so rectangles that share an edge value meet without a
        // gap or an overlap.
        const gpu::Rect r = {x0, y0, x1, y1};
        ASSERT_EQ(d->ColorFill(surface, &r, colour), gpu::kOk);
    }
    // Two hex digits make one byte, and the scripts write them without a line break, so half the
    // length is the byte count. Text that is not hex makes std::stoi throw, which is why callers
    // assert that the script succeeded first.
    static std::vector<int> Bytes(const std::string& hex) {
        std::vector<int> out(hex.size() / 2);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
        return out;
    }

    static constexpr uint32_t kGlobalNoiseImage = 4;

    gpu::Device* d = nullptr;
    PostChain chain;
    View view;
    TempFolder folder;

private:
    // These initialisers run when the fixture is constructed, before SetUp, so they hold the
    // settings as they were before the test touched anything.
    FrameSettings savedFrame_ = FrameOptions;
    float savedFocal_ = MainViewParams.dofFocal;
    uint8_t savedShaderOptions_[4] = {
        device.options.shaderOptions[0], device.options.shaderOptions[1],
        device.options.shaderOptions[2], device.options.shaderOptions[3]};
    imagePackage::ImageRecord* savedNoise_ = device.globalImages[kGlobalNoiseImage];
};

TEST_F(PostChainPixels, MeasureLuminanceIsTheNumpyMeanOfTheProbe) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    // A managed probe filled directly with a pattern.
    const uint32_t n = 64;
    std::vector<uint8_t> texels(size_t(n) * n * 4);
    // The bytes are in B, G, R, A order. Blue and green step unevenly from texel to texel while
    // red rises by 4 a row, from 0 to 252, so mixed-up channel weights or a wrong row order would
    // shift the mean.
    for (uint32_t i = 0; i < n * n; ++i) {
        texels[i * 4 + 0] = uint8_t((i * 37) % 256);
        texels[i * 4 + 1] = uint8_t((i * 11 + 5) % 256);
        texels[i * 4 + 2] = uint8_t((i / n) * 4);
        texels[i * 4 + 3] = 255;
    }
    // The chain's own probe is replaced by a managed texture, because that can be locked and
    // filled from memory. The size fields have to be set by hand, since the texture is created
    // here and not by the chain.
    chain.targets[kPostProbe].Release();
    ResourcePair& probe = chain.targets[kPostProbe];
    probe.width = probe.height = n;
    ASSERT_EQ(
        d->CreateTexture(n, n, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &probe.texture),
        gpu::kOk);
    gpu::LockedRect locked;
    ASSERT_EQ(probe.texture->LockRect(0, &locked, nullptr, 0), gpu::kOk);
    for (uint32_t row = 0; row < n; ++row)
        std::memcpy(static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                    &texels[size_t(row) * n * 4], n * 4);
    probe.texture->UnlockRect(0);
    ASSERT_TRUE(probe.AcquireSurface());

    // Direct3D 9 expects drawing between BeginScene and EndScene, and the caller supplies that
    // bracket. PrepareFrame is not called, so the pattern just uploaded stays in the probe.
    d->BeginScene();
    const float got = chain.MeasureLuminance(device);
    d->EndScene();
    bool ok = false;
    // The script averages sixteen taps around each fourth texel, which turns 64 × 64 texels into
    // 16 × 16 values, and takes their mean. Taps beyond the edge repeat the border texel, so the
    // result is not quite the plain mean of the pattern.
    const std::string out =
        RunPython(kKernels,
                  {"probe", std::to_string(n),
                   HexBytes(reinterpret_cast<const char*>(texels.data()), texels.size())},
                  &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NEAR(got, std::stod(out), 2e-3);
    // The result is also kept in the chain, where it serves as the fallback if a later read fails.
    EXPECT_FLOAT_EQ(chain.lastLuminance, got);
}

TEST_F(PostChainPixels, FailedReadKeepsTheLastLuminance) {
    // A grey target that cannot be locked.
    chain.targets[kPostLuminance].Release();
    // The slot is refilled with a bare render target that has no texture. It keeps the 16 × 16
    // size and a float format, and the false argument is what makes it refuse a lock.
    ResourcePair& grey = chain.targets[kPostLuminance];
    grey.width = grey.height = 16;
    ASSERT_EQ(d->CreateRenderTarget(16, 16, gpu::Format::R32F, gpu::MultisampleType::None, 0, false,
                                    &grey.surface),
              gpu::kOk);
    // A value planted beforehand shows that the failed read neither returns nor stores something
    // else. 0.375 is exact in binary, so nothing is lost to rounding.
    chain.lastLuminance = 0.375f;
    d->BeginScene();
    EXPECT_FLOAT_EQ(chain.MeasureLuminance(device), 0.375f);
    d->EndScene();
    EXPECT_FLOAT_EQ(chain.lastLuminance, 0.375f);
    EXPECT_NE(log.Text().find("luminance probe could not be read"), std::string::npos)
        << log.Text();
}

TEST_F(PostChainPixels, WireframeOrAnEmptyBlockLeavesTheTargetsAlone) {
    // A known colour goes into each 8-bit target that has a texture, so that any draw into one of
    // them would show. Other formats are passed over because Read copies into an A8R8G8B8 surface.
    for (ResourcePair& p : chain.targets) {
        if (p.texture != nullptr && p.format == gpu::Format::A8R8G8B8)
            Fill(p.surface, 0, 0, int32_t(p.width), int32_t(p.height), 0xFF102030u);
    }
    // Each row has a single reason not to draw: the first has a filled block but wireframe on, the
    // second has wireframe off but an empty block. Either reason alone has to be enough.
    const struct {
        int32_t reserved;
        uint8_t wireframe;
    } cases[] = {{2, 1}, {0, 0}};
    for (const auto& c : cases) {
        view.post.reserved = c.reserved;
        DebugRender.wireframe = c.wireframe;
        d->BeginScene();
        EXPECT_EQ(chain.Apply(device, view), 0);
        d->EndScene();
        for (uint32_t i : {kPostFrame, kPostBright, kPostBloom1, kPostBloom2}) {
            const ResourcePair& p = chain.targets[i];
            const std::vector<uint8_t> texels = Read(p.surface, p.width, p.height);
            // Blue is the lowest byte, so 0x30, 0x20 and 0x10 join up to 0x102030. Alpha is left
            // out of the comparison.
            for (size_t k = 0; k < texels.size(); k += 4)
                ASSERT_EQ(texels[k] | texels[k + 1] << 8 | texels[k + 2] << 16, 0x102030) << i;
        }
    }
}

TEST_F(PostChainPixels, BloomOfABrightSquareMatchesNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    Camera camera;
    // Unequal aspects give the wide blur a different width in each direction. The script is told 3
    // across and 1.5 down, which is 3 divided by 1 and by 2, so exchanged axes would fail.
    camera.aspectX = 1.0f;
    camera.aspectY = 2.0f;
    view.camera = &camera;
    // With these settings a channel value c becomes 2c - 255, not below 0. The dark ground of 32
    // vanishes, the square's red of 240 becomes 225, and the bar's red of 144 becomes only 33.
    view.post.params.brightFactor = Set(2.0f);
    view.post.params.glowFilter = Set(0.5f);
    ResourcePair& scaled = chain.targets[kPostScaled];
    d->BeginScene();
    // PrepareFrame comes before the fills, so whatever it leaves in the scaled target is replaced
    // by the known picture. The copy for numpy is taken before Apply, while the target still holds
    // exactly that input.
    chain.PrepareFrame(device, view);
    // The bloom source: dark, with one bright square and a dimmer bar.
    Fill(scaled.surface, 0, 0, 256, 256, 0xFF202020u);
    Fill(scaled.surface, 100, 60, 140, 110, 0xFFF0C8A0u);
    Fill(scaled.surface, 20, 200, 230, 212, 0xFF90A0FFu);
    const std::vector<uint8_t> source = Read(scaled.surface, 256, 256);
    ASSERT_EQ(chain.Apply(device, view), 1);
    d->EndScene();
    const ResourcePair& bloom = chain.targets[kPostBloom1];
    const std::vector<uint8_t> got = Read(bloom.surface, bloom.width, bloom.height);

    // numpy gets RGBA from the BGRA read-back.
    std::vector<uint8_t> rgba(source.size());
    for (size_t i = 0; i < source.size(); i += 4) {
        rgba[i] = source[i + 2];
        rgba[i + 1] = source[i + 1];
        rgba[i + 2] = source[i];
        rgba[i + 3] = source[i + 3];
    }
    ASSERT_TRUE(folder.Write("source.raw", std::string(rgba.begin(), rgba.end())));
    bool ok = false;
    const std::string out =
        RunPython(kKernels, {"bloom", "2", "0.5", "3", "1.5", folder / "source.raw"}, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<int> want = Bytes(out);
    ASSERT_EQ(want.size(), size_t(128) * 128 * 3);
    int worst = 0, peak = 0;
    for (size_t p = 0; p < size_t(128) * 128; ++p) {
        for (int c = 0; c < 3; ++c) {
            // The script works in R, G, B order while the read-back is B, G, R, A, so channel 0 is
            // found at byte 2 and channel 2 at byte 0.
            const int ours = got[p * 4 + 2 - c];
            peak = std::max(peak, ours);
            worst = std::max(worst, std::abs(ours - want[p * 3 + c]));
            // The allowance is 3 here because the bloom passes through several 8-bit targets, each
            // of which rounds its result before the next one reads it.
            ASSERT_NEAR(ours, want[p * 3 + c], 3)
                << "texel " << p % 128 << "," << p / 128 << " channel " << c;
        }
    }
    // Two black pictures would agree perfectly, so the test also demands that something bright
    // came through.
    EXPECT_GT(peak, 100);  // the square blooms
    // The largest difference goes into the test report, where a drift can be seen while it is
    // still within the allowance.
    RecordProperty("worst", worst);
}

TEST_F(PostChainPixels, FinalPassAppliesLevelsAndSaturationLikeNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    const uint32_t w = device.backBuffer.width, h = device.backBuffer.height;
    ASSERT_GT(w, 0u);
    // No bloom: nothing passes a bright factor of 0.
    PostEffectParams& p = view.post.params;
    p.brightFactor = Set(0.0f);
    // Each channel gets its own mix of black point, white point and exponent, so a level applied
    // to the wrong channel shows. Saturation is halved in all three, which pulls every colour
    // towards its grey.
    p.gamma0[1] = Set(0.1f);
    p.gamma0[2] = Set(0.05f);
    p.gamma1[3] = Set(-0.2f);
    p.gamma2[1] = Set(0.5f);
    p.gamma2[2] = Set(-0.3f);
    p.saturation[1] = Set(-0.5f);
    p.saturation[2] = Set(-0.5f);
    p.saturation[3] = Set(-0.5f);
    d->BeginScene();
    const uint32_t colours[] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFC08040u,
                                0xFF203040u, 0xFFFFFFFFu, 0xFF808080u, 0xFF0A1A2Au};
    // The edges come from k * w / 8, so each patch starts where the previous one ends and the last
    // reaches w even if the width is not a multiple of eight.
    for (uint32_t k = 0; k < 8; ++k) {
        Fill(device.backBuffer.surface, int32_t(k * w / 8), 0, int32_t((k + 1) * w / 8), int32_t(h),
             colours[k]);
    }
    // The bar is 20 rows high, so the comparison, which looks at each eighth row, meets it at
    // least twice.
    Fill(device.backBuffer.surface, 0, int32_t(h / 2), int32_t(w), int32_t(h / 2 + 20),
         0xFF6699CCu);
    chain.PrepareFrame(device, view);
    ASSERT_EQ(chain.Apply(device, view), 1);
    d->EndScene();
    // The pass writes to the back buffer, so the picture it started from is taken from the frame
    // target. Numpy applies the levels to that picture and the result is held against the back
    // buffer.
    const std::vector<uint8_t> frame = Read(chain.targets[kPostFrame].surface, w, h);
    ImageBuffer back;
    ASSERT_TRUE(ReadBackBuffer(device, &back));
    std::vector<uint8_t> got(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(&got[size_t(y) * w * 4], back.Pixel(0, int32_t(y)), size_t(w) * 4);
    back.Free();

    const PostLevels levels = ComputePostLevels(p, device.options.shaderOptions[2] != 0);
    std::vector<std::string> args = {"final"};
    for (const float* v : {levels.g0, levels.scale, levels.g2, levels.saturation}) {
        for (int k = 0; k < 3; ++k) args.push_back(std::to_string(v[k]));
    }
    // Every eighth row is enough to cover the patches.
    std::vector<uint8_t> rows;
    // The chosen rows are packed one after another. The script sees a plain list of pixels and
    // does not need to know which rows they came from.
    for (uint32_t y = 0; y < h; y += 8)
        rows.insert(rows.end(), frame.begin() + size_t(y) * w * 4,
                    frame.begin() + size_t(y + 1) * w * 4);
    args.push_back(std::to_string(w));
    ASSERT_TRUE(folder.Write("frame.raw", std::string(rows.begin(), rows.end())));
    args.push_back(folder / "frame.raw");
    bool ok = false;
    const std::string out = RunPython(kKernels, args, &ok);
    ASSERT_TRUE(ok) << out.substr(0, 400);
    const std::vector<int> want = Bytes(out);
    ASSERT_EQ(want.size(), rows.size() / 4 * 3);
    // The counter i walks the packed output of the script, while row * w + x finds the same pixel
    // in the full picture. Both have to advance together, so i is raised once for each x and not
    // reset for a new row.
    for (size_t i = 0, row = 0; row < h; row += 8) {
        for (uint32_t x = 0; x < w; ++x, ++i) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(int(got[(row * w + x) * 4 + c]), want[i * 3 + c], 2)
                    << "pixel " << x << "," << row << " channel " << c;
            }
        }
    }
}

// Depth of field averages the frame over a disc whose reach is the blur
// extent times the factor the depth pass leaves in its target's red: sharp
// where the factor is 0, blurred by two and four pixels where it is 0.5
// and 1.
TEST_F(PostChainPixels, DepthOfFieldBlursByTheFactorTargetLikeNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    const uint32_t w = device.backBuffer.width, h = device.backBuffer.height;
    // The factor target has to match the back buffer in size, because the script takes the blur
    // amount for each pixel from the same position in both pictures.
    ResourcePair& factor = DepthOfFieldTarget(device.targets);
    ASSERT_NE(factor.surface, nullptr);
    ASSERT_EQ(factor.width, w);
    ASSERT_EQ(factor.height, h);
    // On for the view: allowed, exposed, a focal distance and a blur extent
    // of four pixels; no bloom.
    FrameOptions.depthOfField = 1;
    FrameOptions.postEffects = 1;
    MainViewParams.dofFocal = 5.0f;
    PostEffectParams& p = view.post.params;
    constexpr float kReach = 4.0f;
    // The blur extent is measured in pixels of a picture 1280 wide. A reach of 4 real pixels at a
    // width of 640 therefore needs an extent of 8.
    p.dofBlurExtent = Set(kReach * 1280.0f / float(w));
    p.exposure = Set(0.5f);
    p.brightFactor = Set(0.0f);
    p.gamma0[1] = Set(0.05f);
    p.saturation[1] = Set(-0.3f);
    // The effect depends on several settings at once. Asserting it here separates a wrong set-up
    // from a wrong blur, which would otherwise look alike in the comparison.
    ASSERT_TRUE(view.IsDepthOfFieldActive());

    d->BeginScene();
    FillStripes(device.backBuffer.surface, w, h);
    // Three upright bands carry factors of 0, 128 / 255 and 1. With a reach of 4 pixels that gives
    // 0, about 2.008 and 4 pixels, enough to carry taps across the stripes three pixels wide.
    Fill(factor.surface, 0, 0, int32_t(w / 3), int32_t(h), 0xFF000000u);
    Fill(factor.surface, int32_t(w / 3), 0, int32_t(2 * w / 3), int32_t(h), 0xFF808080u);
    Fill(factor.surface, int32_t(2 * w / 3), 0, int32_t(w), int32_t(h), 0xFFFFFFFFu);
    // Both the picture and the factors have to be in place before this call, since the frame the
    // final pass reads is taken here.
    chain.PrepareFrame(device, view);
    ASSERT_EQ(chain.Apply(device, view), 1);
    d->EndScene();
    const std::vector<uint8_t> frame = Read(chain.targets[kPostFrame].surface, w, h);
    const std::vector<uint8_t> amounts = Read(factor.surface, w, h);
    const std::vector<uint8_t> got = ReadBack(w, h);

    // The script reads its arguments by position: the sizes and the reach come first, then the
    // twelve level values, then the two files. Adding an argument in front moves all the indices
    // after it.
    std::vector<std::string> args = {"dof", std::to_string(w), std::to_string(h),
                                     std::to_string(kReach)};
    AddLevels(args);
    args.push_back(Save("frame.raw", frame));
    args.push_back(Save("factor.raw", amounts));
    bool ok = false;
    const std::string out = RunPython(kKernels, args, &ok);
    ASSERT_TRUE(ok) << out.substr(0, 400);
    ExpectBackBuffer(got, out, w, h);
}

// Film grain adds the noise image's red less a half, times the view's
// grain, read a random offset away (the program's generator) and wrapped.
TEST_F(PostChainPixels, FilmGrainAddsTheNoiseImageLikeNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    const uint32_t w = device.backBuffer.width, h = device.backBuffer.height;
    // Half as many texels as the pass's 64-pixel cell: each is magnified,
    // so every pixel blends four (at one texel a pixel the sampler may take
    // either filter).
    constexpr uint32_t kNoise = 32;
    std::vector<uint8_t> noise(kNoise * kNoise * 4);
    // A fixed seed gives the same noise on each run, and the standard fixes the sequence of
    // std::mt19937, so it is the same on each platform too. The top eight bits of each number
    // become one byte.
    std::mt19937 random(7);
    for (uint8_t& b : noise) b = uint8_t(random() >> 24);
    gpu::Texture* texture = nullptr;
    ASSERT_EQ(
        d->CreateTexture(kNoise, kNoise, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &texture),
        gpu::kOk);
    gpu::LockedRect locked;
    ASSERT_EQ(texture->LockRect(0, &locked, nullptr, 0), gpu::kOk);
    for (uint32_t row = 0; row < kNoise; ++row)
        std::memcpy(static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                    &noise[size_t(row) * kNoise * 4], kNoise * 4);
    texture->UnlockRect(0);
    // The handle and the record live on the stack and are only lent to the device for this test.
    // The slot is cleared again after Apply, before the texture is released.
    TextureHandle handle;
    handle.texture = texture;
    handle.width = handle.height = kNoise;
    handle.ready = 1;
    imagePackage::ImageRecord image;
    image.handle = &handle;
    device.globalImages[kGlobalNoiseImage] = &image;
    // This option switches the grain on in the final pass. It belongs to the shared device options
    // and is put back in TearDown.
    device.options.shaderOptions[1] = 1;
    constexpr float kGrain = 0.25f;
    view.global.filmGrain = Set(kGrain);
    PostEffectParams& p = view.post.params;
    p.brightFactor = Set(0.0f);
    p.gamma2[1] = Set(-0.2f);

    d->BeginScene();
    Fill(device.backBuffer.surface, 0, 0, int32_t(w / 2), int32_t(h), 0xFF406080u);
    Fill(device.backBuffer.surface, int32_t(w / 2), 0, int32_t(w), int32_t(h), 0xFFC0A090u);
    Fill(device.backBuffer.surface, 0, int32_t(h / 3), int32_t(w), int32_t(h / 3 + 40),
         0xFFF8F8F8u);
    chain.PrepareFrame(device, view);
    // The offsets the pass draws next.
    runtime::MtRandom next = runtime::g_random;
    // The draws are made on a copy, so the program's generator does not advance and Apply draws
    // the same two numbers. The copy has to be taken right before Apply, since any draw in between
    // would shift the sequence. Dividing by the largest 32-bit value gives 0 to 1 inclusive; the
    // first number is for x, the second for y.
    const double r1 = next.Next() / 4294967295.0;
    const double r2 = next.Next() / 4294967295.0;
    ASSERT_EQ(chain.Apply(device, view), 1);
    d->EndScene();
    device.globalImages[kGlobalNoiseImage] = nullptr;
    texture->Release();
    const std::vector<uint8_t> frame = Read(chain.targets[kPostFrame].surface, w, h);
    const std::vector<uint8_t> got = ReadBack(w, h);

    char offsets[2][32];
    // The offset is rounded to float and printed with nine significant digits, which is enough to
    // recover any float exactly. Six decimals from std::to_string could lose part of it.
    snprintf(offsets[0], sizeof(offsets[0]), "%.9g", double(float(r1 * w)));
    snprintf(offsets[1], sizeof(offsets[1]), "%.9g", double(float(r2 * h)));
    std::vector<std::string> args = {"grain",           std::to_string(w),
                                     std::to_string(h), std::to_string(kGrain),
                                     offsets[0],        offsets[1]};
    AddLevels(args);
    args.push_back(Save("frame.raw", frame));
    args.push_back(Save("noise.raw", noise));
    args.push_back(std::to_string(kNoise));
    bool ok = false;
    const std::string out = RunPython(kKernels, args, &ok);
    ASSERT_TRUE(ok) << out.substr(0, 400);
    ExpectBackBuffer(got, out, w, h);
}

// The radial blur averages eight linear taps on the way from the pixel
// towards the blur centre, blurExtent of the way at most.
TEST_F(PostChainPixels, RadialBlurAveragesTowardsItsCentreLikeNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    // The shader is driven directly here, without Apply, so the test sets the states, constants,
    // target and texture itself.
    render_shaders::FN_SCREEN_FILTER& link = device.shaders.ps_radial_blur;
    ASSERT_NE(link.pixelShader, nullptr);
    // A smooth source: bilinear taps then differ little from numpy's.
    const uint32_t n = 256;
    std::vector<uint8_t> texels(size_t(n) * n * 4);
    for (uint32_t y = 0; y < n; ++y) {
        for (uint32_t x = 0; x < n; ++x) {
            uint8_t* t = &texels[(size_t(y) * n + x) * 4];
            // Blue is a ramp across, green a wave down and red a wave across, so both directions
            // are tested. The waves stay between 28 and 228 and cannot clip. Alpha falls from 255
            // to 128 and is compared as well.
            t[0] = uint8_t(x);
            t[1] = uint8_t(std::lround(128 + 100 * std::cos(2 * 3.14159265 * y / 23)));
            t[2] = uint8_t(std::lround(128 + 100 * std::sin(2 * 3.14159265 * x / 37)));
            t[3] = uint8_t(255 - y / 2);
        }
    }
    gpu::Texture* source = nullptr;
    ASSERT_EQ(d->CreateTexture(n, n, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &source),
              gpu::kOk);
    gpu::LockedRect locked;
    ASSERT_EQ(source->LockRect(0, &locked, nullptr, 0), gpu::kOk);
    for (uint32_t row = 0; row < n; ++row)
        std::memcpy(static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                    &texels[size_t(row) * n * 4], n * 4);
    source->UnlockRect(0);
    // This target is borrowed because it is 256 texels square like the source, so each output
    // texel corresponds to one source texel.
    const ResourcePair& destination = chain.targets[kPostBright];
    ASSERT_EQ(destination.width, n);

    // The taps sit at k / 8 of the extent for k = 0 to 7, so the last lies 0.3 × 7 / 8 = 0.2625 of
    // the way. From u = 0 towards 0.4 that is 0.105. The centre is off the middle and differs in u
    // and v, so swapped coordinates would show.
    constexpr float kExtent = 0.3f, kCentreU = 0.4f, kCentreV = 0.65f;
    d->BeginScene();
    ScreenFilter::SetPassStates(device);
    // The linear filters are set after the shared pass states, so they hold for this draw whatever
    // those states chose. The taps fall between texels and the script interpolates there.
    d->SetSamplerState(0, gpu::SamplerState::MinFilter, uint32_t(gpu::TextureFilter::Linear));
    d->SetSamplerState(0, gpu::SamplerState::MagFilter, uint32_t(gpu::TextureFilter::Linear));
    d->SetPixelShader(link.pixelShader);
    // A constant register holds four floats, so the single extent and the two centre coordinates
    // are padded with zeros. The last argument of Set counts registers, not floats.
    const float extent[4] = {kExtent, 0.0f, 0.0f, 0.0f};
    const float centre[4] = {kCentreU, kCentreV, 0.0f, 0.0f};
    PixelConstant::Set(link.constants[render_shaders::kFilterBlurExtent], d, extent, 1);
    PixelConstant::Set(link.constants[render_shaders::kFilterBlurCenter], d, centre, 1);
    d->SetRenderTarget(0, destination.surface);
    d->SetTexture(0, source);
    // The corners run around the screen in order: top left, bottom left, bottom right, top right,
    // in units of the whole target.
    const float xs[4] = {0.0f, 0.0f, 1.0f, 1.0f}, ys[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    device.batches[0].primitiveType = gpu::PrimitiveType::TriangleList;
    ASSERT_NE(ScreenQuad::Add(device, xs, ys, 0xFFFFFFFFu), nullptr);
    // The quad has to be flushed while the shader, target and source texture are still set, and
    // before the scene ends.
    device.batches[0].Flush();
    // The device keeps a reference to a bound texture, so it is unbound before the test gives up
    // its own reference.
    d->SetTexture(0, nullptr);
    d->EndScene();
    source->Release();
    const std::vector<uint8_t> got = Read(destination.surface, n, n);

    bool ok = false;
    const std::string out =
        RunPython(kKernels,
                  {"radial", std::to_string(n), std::to_string(kExtent), std::to_string(kCentreU),
                   std::to_string(kCentreV), Save("source.raw", texels)},
                  &ok);
    ASSERT_TRUE(ok) << out.substr(0, 400);
    const std::vector<int> want = Bytes(out);
    // All four channels are compared here, so the script's output has to be as long as the full
    // read-back, alpha included.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(int(got[i]), want[i], 2)
            << "texel " << i / 4 % n << "," << i / 4 / n << " byte " << i % 4;
}

}  // namespace
