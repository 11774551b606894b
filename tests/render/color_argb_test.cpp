/*
 * Checks the packing of a float RGBA colour into a 32-bit ARGB word, including values out of range
 * and not finite.
 */
#include "render/color_argb.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace render;

namespace {

TEST(ColorToArgb, TruncatesAndClampsEachChannel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        Vector4f colour;  // r, g, b, a
        uint32_t argb;
    };
    // Scaling by 255 and truncating turns 0.5 into 127.5 and then 0x7F, where rounding would give
    // 0x80. Likewise 0.0039 gives 0.99 and so 0. NaN ends up as 0.
    const Case cases[] = {
        {{1.2f, 0.5f, 0.0f, 1.0f}, 0xFFFF7F00u},
        {{0.0f, 0.0f, 0.0f, 0.0f}, 0x00000000u},
        {{1.0f, 1.0f, 1.0f, 1.0f}, 0xFFFFFFFFu},
        {{0.999f, 0.004f, 0.0039f, 0.25f}, 0x3FFE0100u},
        // Below zero clamps to 0 rather than wrapping into the next channel.
        {{-0.5f, 1.0f, -1e9f, 0.5f}, 0x7F00FF00u},
        {{nan, inf, -inf, 2.0f}, 0xFF00FF00u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render::ColorToArgb(c.colour), c.argb)
            << c.colour.x << " " << c.colour.y << " " << c.colour.z << " " << c.colour.w;
    }
}

}  // namespace
