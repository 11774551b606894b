// The display and detail settings the device is started with, and the
// application window record through which the shell hands them over. The
// settings belong to the profile code; the device reads them, and its
// fallback ladder writes the display settings back so that they persist.
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"
#include "render/render_namespace.h"

namespace render {

constexpr int32_t kHighColorBits = 32;
constexpr int32_t kLowColorBits = 16;

// The [display] settings.
struct DisplaySetup {
    uint8_t fullscreenOption = 1;
    uint8_t fullscreen = 0;
    uint8_t screenWindow = 0;
    uint8_t stereoView = 0;
    float screenWindowRect[4] = {};
    int32_t width = 0;  // resolution
    int32_t height = 0;
    int32_t screenWidth = 0;  // aspect of the physical screen; 0: ask the monitor
    int32_t screenHeight = 0;
    int32_t antialiasing = 0;
    int32_t frequency = 0;
    int32_t colorBits = kHighColorBits;
    int32_t monitorIndex = -1;  // -1: the primary monitor
    float brightness = 0.5f;
    float fieldOfView = 1.287f;  // radians

    static DisplaySetup Defaults() { return DisplaySetup(); }
};

// The [details] settings.
struct DetailsSetup {
    int32_t details = 2;
    int32_t textureDetails = 2;
    uint8_t anisotropicAllowed = 1;
    uint8_t filmGrain = 1;
};

// The application window record: the shell owns it and attaches it to the
// device; ChooseMonitor writes the screen size used for aspect checks.
struct AppWindowRecord {
    float clientWidth = 0.0f;
    float clientHeight = 0.0f;
    float screenWidth = 0.0f;
    float screenHeight = 0.0f;
    DisplaySetup* setup = nullptr;  // the requested settings
    platform::WindowHandle window = nullptr;
};

}  // namespace render
