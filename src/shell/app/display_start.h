// The bridge between the display settings and the window and renderer: the
// screen metrics the renderer reads, the quality switches the detail
// settings choose, the display-mode change and the display shut-down.
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"
#include "shell/shell_namespace.h"

namespace shell {

// The display settings of the settings file.
struct DisplaySettings {
    uint8_t fullScreen = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t antialiasing = 0;
    uint32_t frequency = 0;  // 0: any
    uint32_t colourBits = 32;
    int32_t monitor = -1;  // -1: the primary monitor
};

// The detail settings of the settings file, with their defaults.
struct DetailSettings {
    int32_t details = 2;         // "Details"
    int32_t textureDetails = 2;  // "TextureDetails"
    uint8_t filmGrain = 1;       // "FilmGrain"
    uint8_t fourth = 1;
};

// The render device's view of the display.
struct ScreenMetrics {
    float clientWidth = 0.0f;
    float clientHeight = 0.0f;
    float monitorWidth = 0.0f;
    float monitorHeight = 0.0f;
    DisplaySettings* display = nullptr;
};

// The renderer's quality switches and the main view's factors.
struct RenderQuality {
    uint8_t textureSkip1 = 0;
    uint8_t textureSkip2 = 0;
    uint8_t effectSwitch = 1;
    int32_t level = 1;
    int32_t lightLevel = 2;
    uint8_t switchC = 1;
    uint8_t filmGrain = 1;
    uint8_t switchE = 0;
    uint8_t switchF = 1;
    uint8_t viewFlag = 1;
    float viewFactors[2] = {1.0f, 1.0f};
};

struct Resolution {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The render device as the shell sees it. The renderer installs its own;
// until then a stand-in with no display of its own answers.
class RenderDeviceLink {
public:
    virtual ~RenderDeviceLink() = default;
    // Releases the default-pool resources, then the device.
    virtual void Close() = 0;
    // The default-pool resources are made again at the current texture detail.
    virtual void ReleaseDefaultPool() = 0;
    // The selectable resolutions, sorted, without duplicates; the count.
    virtual int32_t ListResolutions(Resolution* out, int32_t capacity) = 0;
    // Replaces the frequency by one the adapter offers for the size.
    virtual void ListRefreshRates(const Resolution& resolution, uint32_t* frequency) = 0;
    // Opens the device on the window for the settings; the device writes the
    // display settings back when it has to fall back to others.
    virtual void Open(platform::WindowHandle window, DisplaySettings* display,
                      const DetailSettings* details) {}
    // Sets the device's render options from the detail settings.
    virtual void ApplyDetails(const DetailSettings& details) {}
    // One frame of the device: the lost-device cycle, then the picture.
    virtual void Frame() {}

    uint8_t creationFailed = 0;
    uint8_t created = 0;
    platform::MonitorHandle monitor = 0;
    uint8_t primaryMonitor = 1;
    uint8_t fullScreen = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frequency = 0;
    uint32_t colourBits = 32;
    uint32_t antialiasing = 0;
    int32_t textureDetail = 2;
};

extern ScreenMetrics g_screenMetrics;
extern DisplaySettings g_displaySettings;
extern DetailSettings g_detailSettings;
extern RenderQuality g_renderQuality;

RenderDeviceLink& RenderDevice();
// Null: back to the stand-in. Returns the previous one.
RenderDeviceLink* SetRenderDeviceLink(RenderDeviceLink* device);

// The listed resolution, or the closest smaller one, else the smallest.
void FindClosestResolution(const Resolution* list, int32_t count, Resolution* resolution);

// Sets the quality switches from the detail settings.
void ApplyDetailSettings(const DetailSettings& details, RenderQuality* quality);
// The window's and the render device's sizes into the screen metrics.
void UpdateDisplayMetrics();
// Applies the display and detail settings; true when the display mode was
// changed.
bool StartDisplay();
void DisplayShutdown();

}  // namespace shell
