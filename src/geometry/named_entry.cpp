#include "geometry/named_entry.h"

#include <utility>

namespace geometry {

// The new name is built before the old one goes, so a view of the entry's own
// name stays valid while it is taken.
int32_t NamedEntry::Reset(TextRef text) {
    String fresh = String::FromRef(text);
    name = std::move(fresh);
    wideName.Release();
    isWide = 0;
    return 0;
}

int32_t NamedEntry::ResetWide(WTextRef text) {
    WString fresh = WString::FromRef(text);
    wideName = std::move(fresh);
    name.Release();
    isWide = 1;
    return 0;
}

}  // namespace geometry
