// A message to the person at the machine: a dialog where there is a
// display, and always an error line in the log and the text on standard
// error, since nobody may be watching.
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"

namespace runtime {

int32_t MessageBoxW(platform::WindowHandle owner, const char16_t* text, const char16_t* caption,
                    uint32_t flags);

}  // namespace runtime
