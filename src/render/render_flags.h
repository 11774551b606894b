// Switches the game flow and the debug tools set and the renderer only reads.
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace render {

// RenderFlags bits.
constexpr uint8_t kRenderSkipScenePasses = 0x1;
constexpr uint8_t kRenderNoDebugOverlays = 0x8;

// Set by the game flow, the scene loader and the character code.
inline uint8_t RenderFlags = 0;
// The debug tools' switch for the debug overlays.
inline bool DebugOverlaysOn = false;

// Overlays are drawn: switched on and not held back by the game flow.
inline bool DebugOverlaysShown() {
    return DebugOverlaysOn && (RenderFlags & kRenderNoDebugOverlays) == 0;
}

}  // namespace render
