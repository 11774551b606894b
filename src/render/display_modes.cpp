/*
 * Lists what the adapter offers and fits the requested display settings to it. ChooseMonitor picks
 * the monitor, settles the screen's aspect and then, for full screen, snaps the size and after it
 * the refresh rate. TryInitDisplay runs the device creation and, once failures have lasted long
 * enough, lets ApplyFallbackStep lower the settings one step per call. Both write into the
 * window's DisplaySetup, so later attempts start from the changed values.
 */
#include "render/display_modes.h"

#include "platform/desktop/desktop.h"
#include "render/monitor_geometry.h"
#include "render/render_device.h"
#include "runtime/base/log_hook.h"

namespace render {

namespace gpu = platform::gpu;

int32_t ResolutionList::IndexOf(const Resolution& r, int32_t start) const {
    for (int32_t i = start < 0 ? 0 : start; i < items.count; ++i)
        if (items[i] == r) return i;
    return -1;
}

int32_t ResolutionList::AddUnique(const Resolution& r) {
    const int32_t i = IndexOf(r);
    return i >= 0 ? i : items.Add(r);
}

int32_t ResolutionList::ClosestIndex(const Resolution& r) const {
    if (items.count == 0) return -1;
    int32_t i = IndexOf(r);
    if (i >= 0) return i;
    // Only widths are compared. With 800x600, 1024x768 and 1280x720 listed, a request of 1100x700
    // lands on 1024x768; a request 640 wide fits none and gets the last entry, 1280x720.
    for (i = items.count - 1; i >= 0; --i)
        if (items[i].width <= r.width) return i;
    return items.count - 1;
}

void ResolutionList::FindClosest(const ResolutionList& list, Resolution* r, int32_t direction) {
    int32_t i = list.ClosestIndex(*r);
    if (i < 0) return;
    const int32_t last = list.items.count - 1;
    // Stops at the first entry that exceeds the request in either dimension, or at the last entry.
    // From 1024x768 in a list of 800x600, 1024x768 and 1280x720, stepping up gives 1280x720 and
    // stepping down gives 800x600.
    if (direction > 0) {
        while (i < last && list.items[i].width <= r->width && list.items[i].height <= r->height)
            ++i;
    } else if (direction < 0 && i > 0) {
        while (i > 0 && list.items[i].width >= r->width && list.items[i].height >= r->height) --i;
    }
    *r = list.items[i];
}

bool SortAscending(baseArray<int32_t>* list) {
    bool moved = false;
    // After each pass the largest value of the range sits at end, so the next pass can stop one
    // short. Lists of zero or one entry skip the loop.
    for (int32_t end = list->count - 1; end > 0; --end)
        for (int32_t k = 0; k < end; ++k)
            if ((*list)[k] > (*list)[k + 1]) {
                const int32_t t = (*list)[k];
                (*list)[k] = (*list)[k + 1];
                (*list)[k + 1] = t;
                moved = true;
            }
    return moved;
}

namespace dx9 {

namespace {

// The handles keep the order of enumeration, which is what the monitorIndex setting counts in.
struct MonitorList {
    baseArray<platform::MonitorHandle> handles;
    platform::MonitorHandle primary = 0;
};

}  // namespace

bool Device::EnumMonitorsProc(platform::MonitorHandle monitor, const platform::MonitorInfo& info,
                              void* list) {
    auto* monitors = static_cast<MonitorList*>(list);
    monitors->handles.Add(monitor);
    if (info.primary) monitors->primary = monitor;
    return true;
}

void Device::ChooseMonitor() {
    if (window == nullptr || window->setup == nullptr) return;
    DisplaySetup& setup = *window->setup;

    platform::MonitorHandle handles[platform::kMaxMonitors];
    platform::MonitorInfo infos[platform::kMaxMonitors];
    const int32_t found = platform::EnumDisplayMonitors(handles, infos, platform::kMaxMonitors);
    MonitorList monitors;
    for (int32_t i = 0; i < found; ++i) EnumMonitorsProc(handles[i], infos[i], &monitors);

    // An index outside the list, such as the default -1 or one for a monitor no longer attached,
    // selects the primary monitor.
    if (setup.monitorIndex < 0 || setup.monitorIndex >= monitors.handles.count) {
        monitor = monitors.primary;
        monitorIsPrimary = 1;
    } else {
        monitor = monitors.handles[setup.monitorIndex];
        monitorIsPrimary = monitor == monitors.primary ? 1 : 0;
    }

    // This must come before the full-screen part, because ListResolutions filters by the screen
    // size stored here.
    if (setup.screenWidth != 0) {
        window->screenWidth = float(setup.screenWidth);
        window->screenHeight = float(setup.screenHeight);
    } else {
        MonitorGeometry geometry;
        geometry.PhysicalSize(monitor);
        window->screenWidth = float(geometry.aspectWidth);
        window->screenHeight = float(geometry.aspectHeight);
    }

    if (setup.fullscreenOption) {
        setup.fullscreen = 1;
        ResolutionList list;
        ListResolutions(&list);
        const int32_t i = list.ClosestIndex({setup.width, setup.height});
        if (i >= 0) {
            setup.width = list.items[i].width;
            setup.height = list.items[i].height;
        }
        // Runs after the size is snapped, since rates are collected for exactly that size.
        // Direction 0 picks the highest rate not above the requested one.
        ListRefreshRates({setup.width, setup.height}, &setup.frequency, 0);
    }
}

void Device::ListResolutions(ResolutionList* out) {
    out->items.clear();
    MonitorGeometry geometry;
    geometry.InitAspects();
    if (window != nullptr)
        geometry.SetAspect(int32_t(window->screenWidth), int32_t(window->screenHeight));
    if (direct3D == nullptr) return;
    const uint32_t count = direct3D->GetAdapterModeCount(adapter, gpu::Format::X8R8G8B8);
    for (uint32_t m = 0; m < count; ++m) {
        gpu::DisplayMode mode;
        if (gpu::Failed(direct3D->EnumAdapterModes(adapter, gpu::Format::X8R8G8B8, m, &mode)))
            continue;
        const Resolution r = {int32_t(mode.width), int32_t(mode.height)};
        // Applied before the base resolutions are looked at, so the width limit holds for them
        // too.
        if (r.width < kMinimumListedWidth) continue;
        bool base = false;
        for (const Resolution& b : kBaseResolutions) base = base || b == r;
        // The adapter reports a size once for each refresh rate, so duplicates are normal here and
        // AddUnique folds them.
        if (base || geometry.MatchAspect(r.width, r.height)) out->AddUnique(r);
    }
}

void Device::ListRefreshRates(const Resolution& resolution, int32_t* frequency, int32_t direction) {
    baseArray<int32_t> rates;
    auto addRate = [&rates](int32_t rate) {
        for (int32_t existing : rates)
            if (existing == rate) return;
        rates.Add(rate);
    };
    if (direct3D != nullptr) {
        const uint32_t count = direct3D->GetAdapterModeCount(adapter, gpu::Format::X8R8G8B8);
        for (uint32_t m = 0; m < count; ++m) {
            gpu::DisplayMode mode;
            if (gpu::Failed(direct3D->EnumAdapterModes(adapter, gpu::Format::X8R8G8B8, m, &mode)))
                continue;
            if (int32_t(mode.width) == resolution.width &&
                int32_t(mode.height) == resolution.height)
                addRate(int32_t(mode.refreshRate));
        }
    }
    // The current rate is a candidate even when no mode matched or there is no adapter interface,
    // so the list is not empty.
    addRate(currentMode.frequency);
    SortAscending(&rates);

    // Copied because *frequency is overwritten while the loop still compares. With rates 60, 75
    // and 120 and 75 requested, direction 1 gives 120, 0 gives 75 and -1 gives 60. When no rate
    // qualifies, the value stays as it was.
    const int32_t requested = *frequency;
    for (int32_t rate : rates) {
        if (direction > 0) {
            // The rates ascend, so the first higher one is the nearest and the loop must stop
            // there; the other directions run on and keep the last match.
            if (rate > requested) {
                *frequency = rate;
                break;
            }
        } else if (direction == 0) {
            if (rate <= requested) *frequency = rate;
        } else if (rate < requested) {
            *frequency = rate;
        }
    }
}

void Device::ListMultisampleTypes(baseArray<int32_t>* out) {
    // Zero, no multisampling, is offered even without an adapter interface. The list is appended
    // to, so the caller passes an empty one.
    out->Add(0);
    if (direct3D == nullptr) return;
    for (int32_t samples = 2; samples <= kMaxMultisampleType; ++samples)
        if (gpu::Succeeded(direct3D->CheckDeviceMultiSampleType(
                adapter, gpu::DeviceType::Hal, gpu::Format::X8R8G8B8, false,
                gpu::MultisampleType(samples), nullptr)))
            out->Add(samples);
}

// Lowers the settings by one step; false when nothing is left to lower. From 1920x1080 at 60 Hz
// with antialiasing and 32 bits, the first call clears rate and antialiasing, the second sets
// 1024x768, the third 16 bits, and the fourth returns false.
bool Device::ApplyFallbackStep() {
    if (window == nullptr || window->setup == nullptr) return false;
    DisplaySetup& setup = *window->setup;
    if (setup.frequency != 0 || !setup.fullscreen || setup.antialiasing != 0) {
        setup.fullscreen = 1;
        setup.antialiasing = 0;
        setup.frequency = 0;
        // Resetting the options counts as a step of its own only once; later the same call goes on
        // to lower the size or colour depth as well.
        if (fallbackStep == 0) {
            fallbackStep = 1;
            return true;
        }
    }
    if (setup.width == kFallbackResolution.width && setup.height == kFallbackResolution.height) {
        if (setup.colorBits == kLowColorBits) return false;
        setup.colorBits = kLowColorBits;
        return true;
    }
    setup.width = kFallbackResolution.width;
    setup.height = kFallbackResolution.height;
    fallbackStep = 2;
    return true;
}

int32_t Device::TryInitDisplay() {
    const int32_t r = InitDisplay();
    if (r != kInitFailed) return r;
    // Only time spent in the current run of failed creations counts.
    if (!initFailing || failTimer.Seconds() <= kFallbackDelaySeconds) return r;
    if (ApplyFallbackStep()) {
        // Ends this run of failures, so another step is taken only after initFailing has been set
        // again.
        initFailing = 0;
        return InitDisplay();
    }
    LogLine(kLogError, "  failed");
    failureFlags = kFailureLadderExhausted;
    // A code other than kInitFailed, so the caller can tell that the ladder is used up from a
    // failure worth retrying.
    return kInitStop;
}

}  // namespace dx9

}  // namespace render
