// Switches the game flow and the debug tools set and the renderer only reads.
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace render {

// RenderFlags bits.
constexpr uint32_t kRenderSkipScenePasses = 0x1;
constexpr uint32_t kRenderNoEffects = 0x2;  // no effects, decals or particles
constexpr uint32_t kRenderNoSky = 0x4;
constexpr uint32_t kRenderNoDebugOverlays = 0x8;
// Light-group draws are set up but not issued (state checks without geometry).
constexpr uint32_t kRenderSkipGroupDraws = 0x20000;

// Set by the game flow, the scene loader and the character code.
inline uint32_t RenderFlags = 0;
// The debug tools' switch for the debug overlays.
inline bool DebugOverlaysOn = false;

// Overlays are drawn: switched on and not held back by the game flow.
inline bool DebugOverlaysShown() {
    return DebugOverlaysOn && (RenderFlags & kRenderNoDebugOverlays) == 0;
}

// The profiler's render switches; only the debug tools change them.
struct DebugRenderSwitches {
    uint8_t wireframe = 0;
    uint8_t wireframeOverlay = 0;
    int32_t exposureDebugMode = 0;  // 2 halves the stored exposure factor
    int32_t debugViewMode = 0;      // 3 and 6 hide the sky; 4 draws unblended
    uint8_t finishFrame = 1;

    void Reset() { *this = DebugRenderSwitches(); }
};

inline DebugRenderSwitches DebugRender;

// The performance settings the frame reads, copied from the settings at
// start-up.
struct FrameSettings {
    uint8_t shadows = 1;
    uint8_t postEffects = 1;  // "Bloom"
    uint8_t depthOfField = 1;
    uint8_t refraction = 1;
};

inline FrameSettings FrameOptions;

}  // namespace render
