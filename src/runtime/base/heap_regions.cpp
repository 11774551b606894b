/*
 * Reserves four address ranges at start-up, builds the global heaps over three of them and leaves
 * the fourth for thread heaps to carve from. ReserveHeapRegions drives this: StartupHeap comes
 * first, then each region is placed by scanning upwards from the previous one, then the heaps are
 * created and SharedHeap is published last. The used ranges of a region form a list sorted by
 * address, which the range functions search and edit without taking a lock themselves. Fresh
 * address space and error lines pass through replaceable hooks held in atomics.
 */
#include "runtime/base/heap_regions.h"

#include <atomic>
#include <cstdio>

#include "platform/kernel/kernel.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

namespace runtime {

Mspace* StartupHeap = nullptr;
Mspace* SharedHeap = nullptr;
Mspace* DecodeHeap = nullptr;
Mspace* LoadHeap = nullptr;

namespace {

// Free areas are used from 64 KB boundaries on.
constexpr uintptr_t kRegionAlignment = 64 * 1024;

HeapRegion g_sharedRegion;
HeapRegion g_decodeRegion;
HeapRegion g_threadRegion;
HeapRegion g_loadRegion;
std::atomic<bool> g_regionsReserved{false};

void DefaultHeapLog(const char* line) {
    platform::WriteStderr(line);
    platform::WriteStderr("\n");
}

// Holds a callable function at all times, because SetHeapLogHook turns null into the default;
// WriteHeapLogLine therefore calls it unchecked.
std::atomic<HeapLogHook> g_heapLogHook{DefaultHeapLog};
std::atomic<AddressReserveHook> g_reserveHook{nullptr};

}  // namespace

HeapLogHook SetHeapLogHook(HeapLogHook hook) {
    return g_heapLogHook.exchange(hook != nullptr ? hook : DefaultHeapLog);
}

void WriteHeapLogLine(const char* line) {
    g_heapLogHook.load()(line);
}

AddressReserveHook SetAddressReserveHook(AddressReserveHook hook) {
    return g_reserveHook.exchange(hook);
}

Mspace* EnsureStartupHeap() {
    Mspace* heap = __atomic_load_n(&StartupHeap, __ATOMIC_ACQUIRE);
    if (heap != nullptr) return heap;
    Mspace* fresh = CreateMspace(nullptr, 0, true);
    Mspace* expected = nullptr;
    // Racing threads may each build a heap, but one exchange succeeds. The loser destroys its own
    // heap and returns the winner's, which the failed exchange has written to expected. If
    // creation gave null, null is stored over null and the next call tries again.
    if (__atomic_compare_exchange_n(&StartupHeap, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return fresh;
    // Another thread's first allocation won.
    if (fresh != nullptr) DestroyMspace(fresh);
    return expected;
}

uintptr_t FindFreeAddressRange(uintptr_t start, size_t size) {
    uintptr_t address = start;
    platform::RegionInfo info;
    while (platform::QueryAddress(address, &info)) {
        if (info.state == platform::RegionState::Free) {
            // The area may begin below the address asked from; only its part
            // from there on counts.
            const uintptr_t low = address > info.base ? address : info.base;
            const uintptr_t end = info.base + info.size;
            // Rounds the area inwards: a free area from 0x12345000 to 0x12378000 gives from
            // 0x12350000 and to 0x12370000, so it holds up to 0x20000 bytes.
            const uintptr_t from = (low + kRegionAlignment - 1) & ~(kRegionAlignment - 1);
            const uintptr_t to = end & ~(kRegionAlignment - 1);
            // from drops below low when rounding up wraps at the top of the address space. to can
            // lie below from in a small area, so it is compared before the subtraction.
            if (from >= low && to > from && to - from >= size) return from;
        }
        const uintptr_t next = info.base + info.size;
        if (next <= address) break;  // would wrap
        address = next;
    }
    return 0;
}

void* TryReserveAddressSpace(size_t size) {
    if (AddressReserveHook hook = g_reserveHook.load()) return hook(size);
    return platform::ReserveAddressRange(nullptr, size);
}

void ReportOutOfAddressSpace(size_t size) {
    // Room for the 34 characters of text, up to 16 digits and the terminator; being on the stack,
    // the buffer needs nothing from the heaps.
    char line[64];
    snprintf(line, sizeof(line), "out of virtual memory: alloc size %08zX", size);
    WriteHeapLogLine(line);
    platform::RaiseException(platform::kExceptionAccessViolation, line);
}

void* ReserveAddressSpace(size_t size) {
    void* p = TryReserveAddressSpace(size);
    if (p == nullptr) ReportOutOfAddressSpace(size);
    return p;
}

bool ReserveHeapRegion(HeapRegion* region, uintptr_t start, size_t size) {
    *region = HeapRegion{0, 0, nullptr};
    void* base = nullptr;
    if (const uintptr_t at = FindFreeAddressRange(start, size))
        base = platform::ReserveAddressRange(reinterpret_cast<void*>(at), size);
    // Someone may have taken the area since the query: let the system choose.
    if (base == nullptr) base = platform::ReserveAddressRange(nullptr, size);
    if (base == nullptr) return false;
    *region = HeapRegion{reinterpret_cast<uintptr_t>(base), size, nullptr};
    return true;
}

void ReleaseHeapRegion(HeapRegion* region) {
    // size marks whether anything is reserved, and clearing it afterwards makes a second release
    // harmless.
    if (region->size != 0)
        platform::ReleaseAddressRange(reinterpret_cast<void*>(region->base), region->size);
    *region = HeapRegion{0, 0, nullptr};
}

void ReserveHeapRegions() {
    EnsureStartupHeap();
    // The exchange lets a single caller through, so the regions are reserved once.
    if (g_regionsReserved.exchange(true)) return;
    // A region that cannot be reserved stays empty; its heap then reserves
    // fresh address space of the same capacity.
    ReserveHeapRegion(&g_sharedRegion, platform::ProgramImageBase(), kSharedRegionSize);
    // Searching from the previous base keeps the regions near each other above the program image
    // while space allows. An empty predecessor has base 0, so the search then starts at address 0.
    ReserveHeapRegion(&g_decodeRegion, g_sharedRegion.base, kDecodeRegionSize);
    ReserveHeapRegion(&g_threadRegion, g_decodeRegion.base, kThreadRegionSize);
    ReserveHeapRegion(&g_loadRegion, g_threadRegion.base, kLoadRegionSize);
    Mspace* shared = CreateMspace(&g_sharedRegion, kSharedRegionSize, true);
    LoadHeap = CreateMspace(&g_loadRegion, kLoadRegionSize, false);
    DecodeHeap = CreateMspace(&g_decodeRegion, kDecodeRegionSize, true);
    // Stored last with release order: a thread that reads SharedHeap with acquire order and finds
    // it set also sees LoadHeap and DecodeHeap.
    __atomic_store_n(&SharedHeap, shared, __ATOMIC_RELEASE);
}

void ResetGlobalHeaps() {
    MspaceSetAllocationCount(SharedHeap, 0);
    MspaceSetAllocationCount(DecodeHeap, 0);
    MspaceSetAllocationCount(LoadHeap, 0);
    if (SharedHeap != nullptr) SetCurrentHeap(SharedHeap);
}

HeapRegion* ThreadHeapRegion() {
    return &g_threadRegion;
}

// First fit over the gaps of the sorted list. With base 0x100000, size 0x80000 and used ranges
// 0x100000-0x120000 and 0x130000-0x140000, a request for 0x20000 skips the 0x10000 gap and returns
// 0x140000.
uintptr_t FindRegionRange(const HeapRegion* region, size_t size) {
    if (region->size < size) return 0;
    uintptr_t cursor = region->base;
    const uintptr_t end = region->base + region->size;
    for (const HeapSegment* s = region->usedRanges; s != nullptr; s = s->nextUsed) {
        const uintptr_t used = reinterpret_cast<uintptr_t>(s->base);
        if (used >= cursor && used - cursor >= size) return cursor;
        cursor = used + s->reservedSize;
    }
    return end >= cursor && end - cursor >= size ? cursor : 0;
}

// A link may be another heap's first segment record, which that heap copies
// into its trailer under its own lock: the links are stored atomically.
void InsertRegionRange(HeapRegion* region, HeapSegment* segment) {
    // link addresses the pointer to change, so inserting at the head needs no special case.
    HeapSegment** link = &region->usedRanges;
    while (*link != nullptr && (*link)->base < segment->base) link = &(*link)->nextUsed;
    __atomic_store_n(&segment->nextUsed, *link, __ATOMIC_RELAXED);
    __atomic_store_n(link, segment, __ATOMIC_RELAXED);
}

void RemoveRegionRange(HeapRegion* region, HeapSegment* segment) {
    // A segment that is not in the list leaves the list unchanged.
    for (HeapSegment** link = &region->usedRanges; *link != nullptr; link = &(*link)->nextUsed) {
        if (*link == segment) {
            __atomic_store_n(link, segment->nextUsed, __ATOMIC_RELAXED);
            __atomic_store_n(&segment->nextUsed, nullptr, __ATOMIC_RELAXED);
            return;
        }
    }
}

}  // namespace runtime
