// What the SDL2 feed hands the devices.
#pragma once

#include <cstdint>

#include "platform/input/input.h"

namespace platform::input_internal {

void KeyEvent(uint32_t code, bool pressed);
void MouseButtonEvent(int32_t button, bool pressed);
void MouseMotionEvent(int32_t dx, int32_t dy, int32_t wheel);
void PadEvent(int32_t index, const PadState* state);

// Starts following SDL2's events when the desktop runs on SDL2 (once).
void StartSdlFeed();
// Reads the open game controllers into the pads.
void PumpPads();

// The device code of an SDL2 scan code; 0 when the key has none.
uint32_t DikOfScancode(int32_t scancode);

}  // namespace platform::input_internal
