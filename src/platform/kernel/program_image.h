// Facts about the program's own loaded image.
#pragma once

#include <cstdint>

namespace platform {

// The address range of the program's read-only data (string constants and
// other initialised data that is never written), as [start, end). False, with
// both bounds 0, when it cannot be found.
bool ProgramReadOnlyData(uintptr_t* start, uintptr_t* end);

}  // namespace platform
