// Blocks the free address space between the program's image and
// kLowAddressLimit while the program runs, and frees it before a scene is
// loaded. The ranges are plain reservations without access.
//
// A 64-bit position-independent program is loaded far above the limit, so
// on Linux there is nothing to block and nothing is reserved; the algorithm
// is kept, over the address queries, for images loaded low.
#pragma once

#include "render/render_namespace.h"

#include <cstddef>
#include <cstdint>

namespace render {

constexpr int32_t kLowRangeSlots = 16;
constexpr size_t kLowRangeRequest = 0x4000000;  // 64 MB
constexpr uintptr_t kLowAddressLimit = 0x70000000;

// The address space the reservation works on.
class LowAddressSpace {
public:
    virtual ~LowAddressSpace() = default;
    // The lowest address of the program's image: where the search starts.
    virtual uintptr_t ModuleBase() = 0;
    // The start of the next free 64 KB-aligned range of *size bytes at or
    // after from; *size may come back smaller. 0 when there is none.
    virtual uintptr_t FindFree(uintptr_t from, size_t* size) = 0;
    // Reserves exactly [start, start + size); false when any of it is in use.
    virtual bool Reserve(uintptr_t start, size_t size) = 0;
    virtual void Release(uintptr_t start, size_t size) = 0;
};

// The process's own address space.
LowAddressSpace& SystemAddressSpace();

// Reserved ranges: start (0 for an empty slot) and size.
struct LowAddressTable {
    uintptr_t starts[kLowRangeSlots] = {};
    size_t sizes[kLowRangeSlots] = {};
};

// Releases the table's ranges, then reserves new ones.
void ReserveLowAddressRanges(LowAddressSpace& space, LowAddressTable& table);
// Frees the ranges from the first slot up to the first empty one.
void ReleaseLowAddressRanges(LowAddressSpace& space, LowAddressTable& table);

// The same on the process's address space and table.
void ReserveLowAddressRanges();
void ReleaseLowAddressRanges();
const LowAddressTable& LowAddressRanges();
// The initialisation entry: reserves and returns 1.
int32_t InitLowAddressRanges();

}  // namespace render
