// The aspect ratio of a monitor and the ratios the options offer, used to
// keep only resolutions that fit the physical screen.
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"
#include "render/render_namespace.h"
#include "runtime/base/base_array.h"

namespace render {

struct AspectRatio {
    int32_t width;
    int32_t height;
};

class MonitorGeometry {
public:
    // Fills the list with 4:3, 5:4, 16:9 and 16:10 and makes 4:3 current.
    void InitAspects();
    // The monitor's physical size. The desktop reports no millimetres, so
    // this is the monitor's rectangle, which has the same ratio on square
    // pixels. False (aspect unchanged) for an unknown monitor.
    bool PhysicalSize(platform::MonitorHandle monitor);
    void SetAspect(int32_t width, int32_t height) {
        aspectWidth = width;
        aspectHeight = height;
    }
    // The exact ratio, or a width within 16 of the one the height asks for.
    bool MatchAspect(int32_t width, int32_t height) const;

    int32_t aspectWidth = 4;
    int32_t aspectHeight = 3;
    baseArray<AspectRatio> aspects;
};

}  // namespace render
