// Address ranges reserved at start-up from which the global heaps (and the
// private thread heaps) take their first segments, the global heaps
// themselves, and the reservation of fresh address space.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {

struct Mspace;

// One contiguous run of a heap's address space. The first segment of a heap
// is named by its heap record; later ones keep their record in the trailer
// at their own end. Region ranges are linked through nextUsed.
struct HeapSegment {
    char* base;
    size_t reservedSize;
    HeapSegment* nextUsed;  // next used range of the region, in address order
    size_t committedSize;   // committed from base on
    HeapSegment* next;      // next segment of the heap
    uint32_t flags;
};

// The heap obtained this memory itself and may decommit or release it.
constexpr uint32_t kSegmentOwned = 1;
// The range belongs to a region: it is returned to the region, not released.
constexpr uint32_t kSegmentInRegion = 2;

struct HeapRegion {
    uintptr_t base;
    size_t size;              // 0 when the region could not be reserved
    HeapSegment* usedRanges;  // in address order
};

constexpr size_t kSharedRegionSize = size_t{128} << 20;
constexpr size_t kDecodeRegionSize = size_t{64} << 20;
constexpr size_t kThreadRegionSize = size_t{32} << 20;
constexpr size_t kLoadRegionSize = size_t{512} << 20;

// The global heaps. StartupHeap is made by the first allocation of the
// process; the others by ReserveHeapRegions.
extern Mspace* StartupHeap;
extern Mspace* SharedHeap;
extern Mspace* DecodeHeap;
extern Mspace* LoadHeap;

// Creates StartupHeap when no allocation has done so yet, reserves the four
// regions and creates SharedHeap, LoadHeap and DecodeHeap. Later calls do
// nothing.
void ReserveHeapRegions();
// Restarts the serial counters of SharedHeap, DecodeHeap and LoadHeap and
// makes SharedHeap the calling thread's current heap.
void ResetGlobalHeaps();
// The region the private thread heaps are carved from.
HeapRegion* ThreadHeapRegion();
// Creates StartupHeap when it does not exist yet; never allocates.
Mspace* EnsureStartupHeap();

// Reserves size bytes at the first free 64 KB-aligned place at or above
// start (anywhere when there is none) and records the region. False when no
// address space could be reserved (the region stays empty).
bool ReserveHeapRegion(HeapRegion* region, uintptr_t start, size_t size);
// Gives a region's reservation back; its heaps must be destroyed first.
void ReleaseHeapRegion(HeapRegion* region);

// The start of the first free area at or above start whose span, rounded in
// to 64 KB, holds size bytes; 0 when there is none.
uintptr_t FindFreeAddressRange(uintptr_t start, size_t size);
// Reserves size bytes anywhere. On failure writes "out of virtual memory:
// alloc size %08X" through the heap log hook, raises the heap error and
// returns null.
void* ReserveAddressSpace(size_t size);
// The two halves of ReserveAddressSpace, for callers that hold a lock while
// reserving: the reservation alone (null on failure), and the report.
void* TryReserveAddressSpace(size_t size);
void ReportOutOfAddressSpace(size_t size);

// Where the heaps write their error lines (no newline at the end). The debug
// log installs itself here; the default writes to standard error.
using HeapLogHook = void (*)(const char* line);
HeapLogHook SetHeapLogHook(HeapLogHook hook);
void WriteHeapLogLine(const char* line);

// Tests place fresh reservations themselves: the hook is asked before the
// system (a null result counts as exhausted address space).
using AddressReserveHook = void* (*)(size_t size);
AddressReserveHook SetAddressReserveHook(AddressReserveHook hook);

// Region bookkeeping for heap creation and destruction; callers hold the
// global heap lock. FindRegionRange returns the first free range of size
// bytes in address order, or 0.
uintptr_t FindRegionRange(const HeapRegion* region, size_t size);
void InsertRegionRange(HeapRegion* region, HeapSegment* segment);
void RemoveRegionRange(HeapRegion* region, HeapSegment* segment);

}  // namespace runtime
