#include "render/gamma_ramp.h"

#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/python_reference.h"

using namespace render;

namespace {

using platform::gpu::GammaRamp;

TEST(GammaRamp, LinearAtDefaultBrightness) {
    GammaRamp ramp;
    render::BuildGammaRamp(render::kDefaultBrightness, ramp);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(ramp.red[i], i * 65535 / 255) << i;
        EXPECT_EQ(ramp.green[i], ramp.red[i]);
        EXPECT_EQ(ramp.blue[i], ramp.red[i]);
    }
}

TEST(GammaRamp, MatchesNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const float brightness[] = {0.0f, 0.25f, 0.5f, 0.8f, 1.0f, 1.3f, 1.4f, 1.45f, 1.49f, -0.5f};
    std::ostringstream args;
    args.precision(9);
    for (float b : brightness) args << b << " ";
    bool ok = false;
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
i = np.arange(256, dtype=np.float64)
for g in map(float, sys.argv[1].split()):
    ramp = np.trunc(np.power(i / 255.0, 1.5 - np.float64(np.float32(g))) * 65535.0)
    print(' '.join(str(int(v)) for v in ramp))
)PY",
                                      {args.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    for (float b : brightness) {
        GammaRamp ramp;
        render::BuildGammaRamp(b, ramp);
        int mismatches = 0;
        for (int i = 0; i < 256; ++i) {
            int expected = -1;
            lines >> expected;
            // pow may differ from numpy's in the last bit; an entry may then
            // truncate one lower or higher.
            if (std::abs(int(ramp.red[i]) - expected) > 1) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0) << b;
        EXPECT_EQ(ramp.red[255], 65535) << b;
        EXPECT_EQ(ramp.red[0], 0) << b;
    }
}

TEST(GammaRamp, BrightnessBeyondTheOptionsIsLimited) {
    // 1.5 would make every entry 65535 (exponent 0) and more would invert the
    // ramp; such values from a settings file act as the largest allowed one.
    GammaRamp limit, high, nan;
    render::BuildGammaRamp(render::kMaxBrightness, limit);
    for (float b : {1.5f, 7.0f, std::numeric_limits<float>::infinity()}) {
        render::BuildGammaRamp(b, high);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(high.red[i], limit.red[i]) << b << " " << i;
    }
    EXPECT_LT(limit.red[1], limit.red[2]);
    EXPECT_EQ(limit.red[0], 0);
    render::BuildGammaRamp(std::numeric_limits<float>::quiet_NaN(), nan);
    EXPECT_EQ(nan.red[128], 128 * 65535 / 255);
    // Brighter options raise the middle of the ramp.
    GammaRamp dim, bright;
    render::BuildGammaRamp(0.2f, dim);
    render::BuildGammaRamp(1.0f, bright);
    EXPECT_LT(dim.red[128], nan.red[128]);
    EXPECT_GT(bright.red[128], nan.red[128]);
}

}  // namespace
