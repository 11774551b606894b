// A message to the person at the machine. It is also logged as an error
// line, since nobody may be watching (the desktop shows no box at all).
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"

namespace runtime {

int32_t MessageBoxW(platform::WindowHandle owner, const char16_t* text, const char16_t* caption,
                    uint32_t flags);

}  // namespace runtime
