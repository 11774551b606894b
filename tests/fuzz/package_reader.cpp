// Reads arbitrary bytes as a package header, plainly and as a lightmap
// package, then touches every element and switches every lightmap group.
#include <cstddef>
#include <cstdint>

#include "runtime/content/lightmap_package.h"
#include "runtime/files/memory_stream.h"

using namespace runtime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    {
        Package package;
        MemoryStream stream(const_cast<uint8_t*>(data), size);
        if (package.ReadHeader(stream, 0)) {
            package.dataBlock = const_cast<uint8_t*>(data);
            for (int i = 0; i < package.count; ++i) {
                const uint8_t* bytes = nullptr;
                uint32_t n = 0;
                package.GetElement(i, &bytes, &n);
                if (n != 0) sum += bytes[0] + bytes[n - 1];
            }
            package.dataBlock = nullptr;
        }
    }
    LightmapPackage lightmaps;
    MemoryStream stream(const_cast<uint8_t*>(data), size);
    // A payload that does not read whole still leaves a header that reads,
    // with the tables read so far.
    if (lightmaps.ReadHeader(stream, 0)) {
        for (int g = 0; g < lightmaps.groups.count; ++g) {
            lightmaps.SetGroupEnabled(static_cast<uint32_t>(g), true);
        }
        for (uint32_t s = 0; s < lightmaps.slotCount; ++s) {
            if (lightmaps.slots[s] != nullptr) sum += lightmaps.slots[s]->width;
        }
        lightmaps.SetGroupEnabled(0, false);
    }
    return static_cast<int>(sum & 0);
}
