#include "shell/app/display_start.h"

#include <algorithm>

#include "runtime/base/debug_log.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "shell/app/app_state.h"
#include "shell/app/app_window.h"
#include "shell/app/game_links.h"
#include "shell/input/input_system.h"

namespace shell {

using namespace platform;

// Just the address of g_displaySettings is taken, so it does not matter that its definition comes
// after this one.
ScreenMetrics g_screenMetrics{0.0f, 0.0f, 0.0f, 0.0f, &g_displaySettings};
DisplaySettings g_displaySettings;
DetailSettings g_detailSettings;
RenderQuality g_renderQuality;

namespace {

constexpr uint32_t kDisplayShutdownLogFlags = 0x88;
constexpr int32_t kMaxResolutions = 256;

// No display of its own: the sizes the settings ask for are taken as made.
class StandInRenderDevice final : public RenderDeviceLink {
public:
    void Close() override { created = 0; }
    // Recording the current detail makes the comparison in StartDisplay match, so the next call
    // does not ask for the same release again.
    void ReleaseDefaultPool() override { textureDetail = g_detailSettings.textureDetails; }
    int32_t ListResolutions(Resolution* out, int32_t capacity) override {
        int32_t n = 0;
        DisplayMode mode;
        // Stops at the first index the system has no mode for, or when the buffer is full. The
        // capacity counts modes before duplicates are dropped.
        for (int32_t i = 0; n < capacity && EnumDisplaySettings(i, &mode); ++i)
            out[n++] = Resolution{mode.width, mode.height};
        // Modes that differ in refresh rate or depth give the same size more than once. Sorting
        // puts equal sizes side by side, which std::unique needs to drop them: 800x600 at two
        // rates becomes one entry.
        std::sort(out, out + n, [](const Resolution& a, const Resolution& b) {
            return a.width != b.width ? a.width < b.width : a.height < b.height;
        });
        return static_cast<int32_t>(std::unique(out, out + n,
                                                [](const Resolution& a, const Resolution& b) {
                                                    return a.width == b.width &&
                                                           a.height == b.height;
                                                }) -
                                    out);
    }
    void ListRefreshRates(const Resolution&, uint32_t*) override {}
};

StandInRenderDevice g_standInDevice;
RenderDeviceLink* g_renderDevice = &g_standInDevice;

// The mode the desktop was switched to for the device (width 0: none).
DisplayMode g_deviceMode;

// A full-screen device owns the display's mode while it lives: the desktop
// follows the device's mode, and gets its own back when the device is
// windowed or gone. A mode the desktop refuses is logged once.
void FollowDeviceMode() {
    const RenderDeviceLink& device = RenderDevice();
    // Stays at its default, width 0, when there is no full-screen device; that stands for the
    // desktop's own mode.
    DisplayMode wanted;
    if (device.created && device.fullScreen)
        wanted = DisplayMode{device.width, device.height, device.colourBits, device.frequency};
    if (wanted == g_deviceMode) return;
    const bool desktopsOwn = wanted.width == 0;
    const int32_t result = ChangeDisplaySettings(desktopsOwn ? nullptr : &wanted);
    if (result != kDispChangeSuccessful) {
        char line[kTextBuilderShort];
        auto builder = TextBuilder::OnBuffer80(line, "display mode %dx%d %d bits %d Hz: error %d");
        // A width of 0 in this line means that the return to the desktop's own mode was refused.
        builder.ArgInt(wanted.width).ArgInt(wanted.height).ArgInt(wanted.bitsPerPixel);
        builder.ArgInt(wanted.frequency).ArgInt(result);
        LogLine(kLogError, builder.Data());
    }
    // Stored even after a refusal. The next call with the same mode then returns early, which
    // keeps a refused mode from being tried and logged on each update.
    g_deviceMode = wanted;
}

}  // namespace

RenderDeviceLink& RenderDevice() {
    return *g_renderDevice;
}

RenderDeviceLink* SetRenderDeviceLink(RenderDeviceLink* device) {
    RenderDeviceLink* previous = g_renderDevice == &g_standInDevice ? nullptr : g_renderDevice;
    g_renderDevice = device != nullptr ? device : &g_standInDevice;
    return previous;
}

// A candidate must fit in both directions, and the largest area among those wins. With 800x600,
// 1024x768 and 1920x1080 listed, a request for 1280x720 gives 800x600, because 768 exceeds 720. A
// request for 640x480 fits none and gives the smallest, 800x600. An empty list leaves the request
// as it is.
void FindClosestResolution(const Resolution* list, int32_t count, Resolution* resolution) {
    if (count <= 0) return;
    const Resolution* best = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const Resolution& r = list[i];
        if (r.width == resolution->width && r.height == resolution->height) return;
        if (r.width <= resolution->width && r.height <= resolution->height &&
            (best == nullptr || r.width * r.height > best->width * best->height))
            best = &r;
    }
    if (best == nullptr) {
        best = list;
        for (int32_t i = 1; i < count; ++i)
            if (list[i].width * list[i].height < best->width * best->height) best = &list[i];
    }
    *resolution = *best;
}

void ApplyDetailSettings(const DetailSettings& details, RenderQuality* q) {
    const int32_t texture = details.textureDetails;
    // Texture detail 0 sets both skips, 1 sets just the second, and 2 sets neither.
    const uint8_t skip1 = texture <= 0 ? 1 : 0;
    const uint8_t skip2 = texture <= 1 ? 1 : 0;
    const uint8_t grain = details.filmGrain ? 1 : 0;
    // The values follow the member order of RenderQuality, so a member added or moved there shifts
    // them. As the details rise from 0 to 2, level falls from 3 to 1 while lightLevel rises from 0
    // to 2. Film grain stays off at the lowest step whatever the setting says.
    if (details.details <= 0)
        *q = RenderQuality{skip1, skip2, 0, 3, 0, 0, 0, 1, 0, 0, {1.0f, 1.0f}};
    else if (details.details == 1)
        *q = RenderQuality{skip1, skip2, 1, 2, 1, 1, grain, 0, 1, 1, {1.0f, 1.0f}};
    else
        *q = RenderQuality{skip1, skip2, 1, 1, 2, 1, grain, 0, 1, 1, {2.0f, 0.5f}};
}

void UpdateDisplayMetrics() {
    // Comes first because a mode change alters the monitor's size, and the placement and the sizes
    // read below must reflect the new mode. If a query fails, the previous sizes stay.
    FollowDeviceMode();
    if (g_appWindow == nullptr) return;
    g_appWindow->ApplyPlacement();
    MonitorInfo info;
    if (GetMonitorInfo(RenderDevice().monitor, &info)) {
        g_screenMetrics.monitorWidth = static_cast<float>(info.monitor.Width());
        g_screenMetrics.monitorHeight = static_cast<float>(info.monitor.Height());
    }
    Rect client;
    if (GetClientRect(g_appWindow->Window(), &client)) {
        g_screenMetrics.clientWidth = static_cast<float>(client.Width());
        g_screenMetrics.clientHeight = static_cast<float>(client.Height());
    }
}

bool StartDisplay() {
    RenderDeviceLink& device = RenderDevice();
    DisplaySettings& wanted = g_displaySettings;
    if (g_appWindow != nullptr) {
        device.monitor = g_appWindow->monitor;
        // A device that is not on the primary monitor forces full screen, even when the settings
        // ask for a window.
        g_appWindow->fullScreen = wanted.fullScreen || !device.primaryMonitor ? 1 : 0;
    }
    ApplyDetailSettings(g_detailSettings, &g_renderQuality);
    device.ApplyDetails(g_detailSettings);
    // Until the first frame has been shown, the detail settings take effect but the mode is left
    // alone.
    if (!GameSession().FirstFrameShown()) return false;

    const bool fullScreen =
        g_appWindow != nullptr ? g_appWindow->fullScreen != 0 : wanted.fullScreen != 0;
    bool change = fullScreen != (device.fullScreen != 0);
    // Size, rate, depth and antialiasing count just in full screen; a windowed device is not
    // restarted for them. A wanted frequency of 0 accepts whatever the device runs at, so 0
    // against 60 is no change.
    if (!change && fullScreen)
        change = wanted.width != device.width || wanted.height != device.height ||
                 (wanted.frequency != 0 && wanted.frequency != device.frequency) ||
                 wanted.colourBits != device.colourBits ||
                 wanted.antialiasing != device.antialiasing;
    if (!change) {
        // A new texture detail alone needs the default-pool resources made again, not a new
        // device.
        if (g_detailSettings.textureDetails != device.textureDetail) device.ReleaseDefaultPool();
        return false;
    }

    // The old device is closed before the new mode is worked out. Nothing below opens one again;
    // the function returns true with the device closed.
    DisplayShutdown();
    if (fullScreen) {
        Resolution list[kMaxResolutions];
        const int32_t n = device.ListResolutions(list, kMaxResolutions);
        Resolution r{wanted.width, wanted.height};
        FindClosestResolution(list, n, &r);
        // The fitted size is written back into the shared display settings, so later comparisons
        // and readers see the size chosen, not the one asked for.
        wanted.width = r.width;
        wanted.height = r.height;
        device.ListRefreshRates(r, &wanted.frequency);
    } else {
        // Called directly, since FollowDeviceMode does nothing when the mode it remembers has not
        // changed.
        ChangeDisplaySettings(nullptr);
    }
    GameSession().ResetFramesSinceReset();
    // DisplayShutdown released the mouse and keyboard; this flag has the next update phase enable
    // them again.
    g_appState.resumeInput = 1;
    Sound().Update(0.0, 1);
    UpdateDisplayMetrics();
    return true;
}

void DisplayShutdown() {
    RenderDeviceLink& device = RenderDevice();
    // Just the log line depends on a device existing; the releases below run either way.
    if (device.created) g_debugLog.WriteWithFlags(kDisplayShutdownLogFlags, "display shutdown");
    g_inputSystem.SetCursorShown(true);
    g_inputSystem.mouse.Release();
    g_inputSystem.keyboard.Release();
    Sound().ReleaseDevice();
    device.Close();
    // Must follow Close: it reads the device's created flag, and the desktop gets its own mode
    // back once that flag is cleared.
    FollowDeviceMode();
}

}  // namespace shell
