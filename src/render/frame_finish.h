// Waiting for the GPU to finish what was issued (the finishFrame switch):
// an end event on the device's event query, polled with the flush flag.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"

namespace render {

namespace dx9 {
class Device;
}

// A wait longer than this is a device that will never answer (lost in the
// middle of the frame): the frame goes on without it.
constexpr uint32_t kFinishWaitMilliseconds = 2000;

// True when the device reported done; false without an event query, on a
// failed poll, or after the time limit (one error line).
bool FinishDeviceWork(dx9::Device& device, uint32_t limitMilliseconds = kFinishWaitMilliseconds);

}  // namespace render
