/*
 * Turns a failed device call into one log line, made of the call's name followed by the failure
 * text, or by the code in hexadecimal when it has no text.
 */
#include "render/check_result.h"

#include <cstdio>

#include "platform/gpu/gpu.h"
#include "runtime/base/log_hook.h"

namespace render {

namespace gpu = platform::gpu;

// The device layer keeps the system's table of failure texts.
const char* ErrorText(gpu::Result code) {
    return gpu::ResultText(code);
}

void CheckResult(dx9::Device* /*device*/, gpu::Result result, const char* callName) {
    if (gpu::Succeeded(result)) return;
    char line[512];
    int used = snprintf(line, sizeof(line), kUnexpectedErrorFormat, callName);
    if (used < 0) return;
    // snprintf returns the length it wanted, which can exceed the buffer. Limiting it to 511
    // leaves the second write one byte, its terminator.
    if (size_t(used) >= sizeof(line)) used = int(sizeof(line)) - 1;
    if (const char* text = ErrorText(result))
        snprintf(line + used, sizeof(line) - size_t(used), "%s", text);
    else
        snprintf(line + used, sizeof(line) - size_t(used), "%x", uint32_t(result));
    LogLine(0, line);
}

void EmptyHook() {}

}  // namespace render
