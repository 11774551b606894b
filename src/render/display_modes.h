// The display choices the adapter in use offers (X8R8G8B8 modes only): the
// resolution list, refresh rates and multisample types, the snapping of a
// requested resolution to an offered one, and the small list operations
// they share. The device's part (monitor choice, lists, the fallback ladder)
// is in render::dx9::Device.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"
#include "runtime/base/base_array.h"

namespace render {

struct Resolution {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Resolution&) const = default;
};

struct ResolutionList {
    baseArray<Resolution> items;

    int32_t Count() const { return items.count; }
    // The index of the resolution at or after start, -1 when absent.
    int32_t IndexOf(const Resolution& r, int32_t start = 0) const;
    // Appends the resolution unless present; its index.
    int32_t AddUnique(const Resolution& r);
    // The entry the request snaps to: the exact one, else (from the end) the
    // last one not wider, else the last; then direction > 0 moves forward
    // while the entry is not larger in both dimensions, direction < 0 back
    // while it is not smaller. An empty list leaves the resolution as it is.
    static void FindClosest(const ResolutionList& list, Resolution* r, int32_t direction);
    // Where the start-up choice lands: the exact entry, else the last one not
    // wider, else the last; -1 for an empty list.
    int32_t ClosestIndex(const Resolution& r) const;
};

// Ascending bubble sort; true when anything moved.
bool SortAscending(baseArray<int32_t>* list);

// The lowest resolution the options list, and the ones always listed.
constexpr int32_t kMinimumListedWidth = 800;
constexpr Resolution kBaseResolutions[] = {{800, 600}, {1024, 768}};
// Where the fallback ladder lands.
constexpr Resolution kFallbackResolution = {1024, 768};
constexpr int32_t kMaxMultisampleType = 15;

}  // namespace render
