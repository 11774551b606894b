/*
 * Validates a curve header before its stream is read, and derives the clip's tick count from it.
 */
#include "model/clip/curve_block.h"

#include <cmath>

namespace model {

bool CheckCurveBlock(const CurveBlock& curves, const BlockBounds& bounds) {
    // This comes first because the tests below read the header's own fields.
    if (!bounds.HasRecord(&curves)) return false;
    if (curves.trackCount < 1 || curves.trackCount > kCurveMaxTracks) return false;
    if (!std::isfinite(curves.tickLength) || !(curves.tickLength > 0.0f) ||
        !std::isfinite(curves.clipLength))
        return false;
    const uint64_t parameters = uint64_t{kCurveParameterBytes} * uint32_t(curves.trackCount);
    if (curves.byteLength < parameters || curves.parameters.IsNull()) return false;
    return bounds.CheckOffset(curves.parameters, curves.byteLength, true);
}

int32_t CurveTickCount(const CurveBlock& curves) {
    const double ticks = std::trunc(double(curves.clipLength) / double(curves.tickLength));
    // The negated test also catches NaN. The upper limit is applied before the cast, so the value
    // always fits int32.
    if (!(ticks >= 1.0)) return 1;
    return ticks > double(kCurveMaxTicks) ? kCurveMaxTicks : int32_t(ticks);
}

}  // namespace model
