#include "render/gamma_ramp.h"

#include <cmath>

namespace render {

namespace {

constexpr int kRampSize = 256;
constexpr double kRampMax = 65535.0;

}  // namespace

void BuildGammaRamp(float brightness, platform::gpu::GammaRamp& ramp) {
    float g = brightness;
    if (std::isnan(g)) g = kDefaultBrightness;
    // Below 1.5 every value follows the formula; from there on the exponent
    // would not be positive.
    if (g >= kGammaExponentBase) g = kMaxBrightness;
    const double exponent = double(kGammaExponentBase) - g;
    for (int i = 0; i < kRampSize; ++i) {
        const double entry = std::pow(i / double(kRampSize - 1), exponent) * kRampMax;
        const uint16_t value = static_cast<uint16_t>(entry);
        ramp.red[i] = value;
        ramp.green[i] = value;
        ramp.blue[i] = value;
    }
}

}  // namespace render
