// Reporting of failed device calls: callers test the result themselves; a
// failure is logged with the call's name and the code's text.
#pragma once

#include "platform/gpu/gpu_types.h"
#include "render/render_namespace.h"

namespace render {

namespace dx9 {
class Device;
}

constexpr char kUnexpectedErrorFormat[] = "unexpected error at %s : ";

// The text of a failure code, or null for a code not in the table.
const char* ErrorText(platform::gpu::Result code);

// Nothing for a success; a failure writes one log line.
void CheckResult(dx9::Device* device, platform::gpu::Result result, const char* callName);

// Called by the input code; does nothing.
void EmptyHook();

}  // namespace render
