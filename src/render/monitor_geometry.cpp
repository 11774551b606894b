#include "render/monitor_geometry.h"

#include <cmath>

namespace render {

namespace {
constexpr AspectRatio kAspects[] = {{4, 3}, {5, 4}, {16, 9}, {16, 10}};
// How far an offered width may be from the screen ratio's width.
constexpr double kAspectTolerance = 16.0;
}  // namespace

void MonitorGeometry::InitAspects() {
    aspects.clear();
    for (const AspectRatio& a : kAspects) aspects.Add(a);
    SetAspect(kAspects[0].width, kAspects[0].height);
}

bool MonitorGeometry::PhysicalSize(platform::MonitorHandle monitor) {
    platform::MonitorInfo info;
    if (!platform::GetMonitorInfo(monitor, &info)) return false;
    SetAspect(info.monitor.Width(), info.monitor.Height());
    return true;
}

bool MonitorGeometry::MatchAspect(int32_t width, int32_t height) const {
    if (int64_t(width) * aspectHeight == int64_t(height) * aspectWidth) return true;
    if (aspectHeight == 0) return false;
    // The width the ratio gives keeps its fraction: 768 rows of a 16:9
    // screen want 1365.33, which a 1381 wide mode is less than 16 from.
    const double wanted = double(height) * double(aspectWidth) / double(aspectHeight);
    return std::fabs(wanted - double(width)) < kAspectTolerance;
}

}  // namespace render
