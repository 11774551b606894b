// The screen filters drawn headless with the demo shader package: a 2 x 2
// box down to half size, then the separable 15-tap blur, against scipy's
// correlation with the same weights (edges clamped, as the sampler is).
#include "render/screen_filter.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/render_device.h"
#include "render/render_device_test_support.h"
#include "render/render_shaders.h"
#include "render/render_targets.h"
#include "support/python_reference.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

// Draws a 64 x 64 picture through the box reduction and the Gaussian blur on a real device and
// compares each byte with a Python reference. The fixture opens the shader package, starts the
// device and keeps its pointer; the test then fills the source, draws both passes in one scene and
// copies the result to system memory. The half-size pair is the box pass's output, the blur's
// input and the place the final result is read from, so the passes must run in that order.
constexpr uint32_t kSource = 64;
constexpr uint32_t kHalf = kSource / 2;

// The square root of the strength goes into each of the two passes, so together they scale by the
// strength itself: 1.2247 * 1.2247 = 1.5. Each pass rounds and clamps to 0..255, as an 8-bit
// target does; a single two-dimensional correlation would miss those losses.
constexpr const char* kReference = R"PY(
import sys
import numpy as np
from scipy.ndimage import correlate1d
n, strength, sx, sy = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
src = np.frombuffer(bytes.fromhex(sys.argv[5]), np.uint8).reshape(n, n, 4).astype(float)
half = src.reshape(n // 2, 2, n // 2, 2, 4).mean(axis=(1, 3))
half = np.round(half)  # the box pass stores 8 bits
gain = np.sqrt(strength)
def taps(sigma):
    i = np.arange(-7, 8)
    return gain * np.exp(-i * i / (2 * sigma * sigma)) / np.sqrt(2 * np.pi * sigma * sigma)
h = np.clip(np.round(correlate1d(half, taps(sx), axis=1, mode='nearest')), 0, 255)
v = np.clip(np.round(correlate1d(h, taps(sy), axis=0, mode='nearest')), 0, 255)
sys.stdout.write(v.astype(np.uint8).tobytes().hex())
)PY";

class ScreenFilterPixels : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        ASSERT_NE(d, nullptr);
    }
    // Runs after a skipped or failed test too, when some of the pairs were never filled.
    void TearDown() override {
        for (ResourcePair* p : {&source, &half, &temporary}) p->Release();
    }
    void Target(ResourcePair& pair, uint32_t size) {
        pair.width = pair.height = size;
        ASSERT_EQ(d->CreateTexture(size, size, 1, gpu::kUsageRenderTarget, gpu::Format::A8R8G8B8,
                                   gpu::Pool::Default, &pair.texture),
                  gpu::kOk);
        ASSERT_TRUE(pair.AcquireSurface());
    }

    gpu::Device* d = nullptr;
    ResourcePair source, half, temporary;
};

TEST_F(ScreenFilterPixels, BoxThenBlurMatchScipyCorrelation) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    Target(half, kHalf);
    Target(temporary, kHalf);
    // A bright square and a ramp, so both the edges and the gradients blur.
    std::vector<uint8_t> texels(size_t(kSource) * kSource * 4);
    for (uint32_t y = 0; y < kSource; ++y) {
        for (uint32_t x = 0; x < kSource; ++x) {
            uint8_t* t = &texels[(size_t(y) * kSource + x) * 4];
            // The square's edges are even, so no 2 x 2 block straddles them: it becomes x 10 to
            // 17, y 6 to 14 at half size. Its middle would reach about 290 after the blur, so the
            // clamp at 255 is tested too.
            const bool square = x >= 20 && x < 36 && y >= 12 && y < 30;
            t[0] = uint8_t(square ? 240 : 16);  // blue
            t[1] = uint8_t(x * 4);
            t[2] = uint8_t(y * 4);
            // The sum wraps, giving alpha hard steps: texel (40, 10) is 280 + 30 = 310, stored as
            // 54.
            t[3] = uint8_t((x * 7 + y * 3) % 256);
        }
    }
    // The source is only read: a managed texture filled directly.
    source.width = source.height = kSource;
    ASSERT_EQ(d->CreateTexture(kSource, kSource, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed,
                               &source.texture),
              gpu::kOk);
    gpu::LockedRect locked;
    ASSERT_EQ(source.texture->LockRect(0, &locked, nullptr, 0), gpu::kOk);
    // Rows are copied one by one because the pitch may be larger than the 256 bytes of a row.
    for (uint32_t row = 0; row < kSource; ++row)
        std::memcpy(static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                    &texels[size_t(row) * kSource * 4], kSource * 4);
    source.texture->UnlockRect(0);

    d->BeginScene();
    ScreenFilter::SetPassStates(device);
    ScreenFilter::Box2x2(device, source, half);
    // Horizontal first, then vertical; the reference gets the same 3 and 2 as text below.
    const float deviations[2] = {3.0f, 2.0f};
    ScreenFilter::GaussPass(device, half, temporary, 1.5f, deviations);
    d->EndScene();

    gpu::Surface* copy = nullptr;
    // The copy has the target's size and format, as GetRenderTargetData requires.
    ASSERT_EQ(d->CreateOffscreenPlainSurface(kHalf, kHalf, gpu::Format::A8R8G8B8,
                                             gpu::Pool::SystemMem, &copy),
              gpu::kOk);
    ASSERT_EQ(d->GetRenderTargetData(half.surface, copy), gpu::kOk);
    ASSERT_EQ(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly), gpu::kOk);
    std::vector<uint8_t> result(size_t(kHalf) * kHalf * 4);
    for (uint32_t row = 0; row < kHalf; ++row)
        std::memcpy(&result[size_t(row) * kHalf * 4],
                    static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch, kHalf * 4);
    copy->UnlockRect();
    copy->Release();

    bool ok = false;
    const std::string hex =
        RunPython(kReference,
                  {std::to_string(kSource), "1.5", "3", "2",
                   HexBytes(reinterpret_cast<const char*>(texels.data()), texels.size())},
                  &ok);
    ASSERT_TRUE(ok) << hex;
    // Two digits for each of the 4096 bytes; checked first so that substr stays inside the text.
    ASSERT_EQ(hex.size(), result.size() * 2);
    int worst = 0;
    for (size_t i = 0; i < result.size(); ++i) {
        const int want = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
        // Updated before the assertion, which leaves the test at the first texel off by more than
        // 2.
        worst = std::max(worst, std::abs(int(result[i]) - want));
        ASSERT_NEAR(int(result[i]), want, 2)
            << "texel " << i / 4 % kHalf << "," << i / 4 / kHalf << " channel " << i % 4;
    }
    RecordProperty("worst", worst);
}

}  // namespace
