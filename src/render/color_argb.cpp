#include "render/color_argb.h"

namespace render {

namespace {

constexpr float kChannelMax = 255.0f;

uint32_t ChannelByte(float v) {
    const float scaled = v * kChannelMax;
    // Written so that NaN fails both tests and lands on 0.
    if (!(scaled > 0.0f)) return 0;
    if (!(scaled < kChannelMax)) return 255;
    return static_cast<uint32_t>(scaled);
}

}  // namespace

uint32_t ColorToArgb(const Vector4f& colour) {
    return ChannelByte(colour.w) << 24 | ChannelByte(colour.x) << 16 | ChannelByte(colour.y) << 8 |
           ChannelByte(colour.z);
}

}  // namespace render
