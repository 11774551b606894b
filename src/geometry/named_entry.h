// A path component as the runtime keeps it: its name, narrow or wide. Exactly
// one of the two names is held at a time; resetting to one form drops the
// other.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "runtime/base/counted_string.h"

namespace geometry {

struct NamedEntry {
    String name;
    WString wideName;
    uint8_t isWide = 0;  // 1 while the entry holds the wide name

    // Takes a narrow name (sharing a counted buffer, else copying) and drops
    // the wide one. Returns 0.
    int32_t Reset(TextRef text);
    // The mirror image: takes a wide name and drops the narrow one.
    int32_t ResetWide(WTextRef text);
};

}  // namespace geometry
