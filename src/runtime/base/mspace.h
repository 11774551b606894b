// The program's heaps: boundary-tagged allocators in the dlmalloc "mspace"
// style (small bins, tree bins, a designated victim, a top chunk, segments),
// with guard words, a serial number in every block, a fill pattern for new
// blocks and footers naming the owning heap. Corruption raises the heap error
// (platform::RaiseException with kExceptionAccessViolation); when a handler
// lets execution go on, the failing operation returns null or 0.
//
// Every block is freed into the heap that owns it, whatever thread frees it.
// Locked heaps take their spin lock for every operation; unlocked heaps must
// only be used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {

struct Mspace;
struct HeapRegion;

// Memory figures of one heap, as MspaceStats fills them.
struct HeapStats {
    uint32_t freeBlocks;  // free chunks, the top excluded
    uint32_t usedBlocks;  // blocks in use, the heap record's own chunk included
    uint32_t segments;
    size_t footprint;          // bytes committed now
    size_t maxFootprint;       // most bytes ever committed
    size_t usedBytes;          // sum of the usable sizes of blocks in use
    size_t freeBytes;          // sum of free chunk sizes, the top excluded
    uint32_t allocationCount;  // allocations made (the serial counter)
};

// Block layout on 64-bit. The design is the 32-bit one with its address and
// size words widened:
// - the caller's pointer is 16-byte aligned (what SSE code and the C
//   library's callers expect) and lies kChunkMemOffset (24; 16 with 32-bit
//   words) bytes into its chunk; chunk sizes are multiples of 16 (8);
// - a chunk carries kChunkOverhead (32; 24) bytes besides the caller's: two
//   header words, the serial and the front guard, two back guards; the
//   footer, owner XOR kProcessMagic, is the first word of the next chunk;
// - the smallest chunk is kMinChunkSize (48; 32), so requests of 0 to 16
//   bytes get 16 usable bytes, and a block may keep up to 47 (31) bytes more
//   than it asked for when a rest too small to split stays with it;
// - small bins step by 16 bytes up to 256-byte chunks, which keeps 224 bytes
//   as the largest small request; tree bins start at 272 bytes;
// - each segment ends with an 88-byte (80) trailer; the request limit is
//   kMaxRequest (2^64 - 128; 2^32 - 128).
// The top chunk always keeps room for a minimum chunk.
constexpr size_t kChunkAlign = 16;
constexpr size_t kChunkMemOffset = 24;
constexpr size_t kChunkOverhead = 32;
constexpr size_t kMinChunkSize = 48;
constexpr size_t kMinUsableSize = kMinChunkSize - kChunkOverhead;
// Requests up to this size are small: served from the exact small bins and
// the victim; larger ones search the tree bins.
constexpr size_t kMaxSmallRequest = 224;
// Requests of this size or more raise the heap error.
constexpr size_t kMaxRequest = ~size_t{127};

constexpr uint32_t kGuardWord = 0xFDFDFDFDu;
constexpr uint8_t kFillByte = 0xCD;
// Bit 31 of a serial word: the block was counted by the memory statistics.
constexpr uint32_t kSerialCounted = 0x80000000u;
// Serial of blocks that dumps leave out.
constexpr uint32_t kSerialHidden = 0xFFFFFFFFu;
// Every valid heap record and every footer is checked against it.
constexpr uint32_t kProcessMagic = 0x58585858u;

// Heap flag bits; only the lock bit means anything.
constexpr uint32_t kHeapLocked = 2;
constexpr uint32_t kDefaultHeapFlags = 3;

// Creates a heap whose first segment comes from region (when given and it
// has room) or from fresh address space. capacity is the size of that first
// reservation (0: one allocation granule). Null on failure.
Mspace* CreateMspace(HeapRegion* region, size_t capacity, bool locked);
// Gives all of the heap's memory back (region ranges return to their
// region); returns the number of committed bytes given back.
size_t DestroyMspace(Mspace* heap);
// Gives unused memory at the heap's end and unused segments back to the
// system, keeping pad bytes spare in the top. 1 when anything was given back.
int MspaceTrim(Mspace* heap, size_t pad);
void MspaceStats(HeapStats* out, Mspace* heap);
// Lists the blocks in use on the debugger output (the first 80 and a total).
void MspaceDump(Mspace* heap);
// Lists the free chunks instead.
void MspaceDumpFree(Mspace* heap);
// Marks every block in use so that later dumps leave it out.
void MspaceHideBlocks(Mspace* heap);
// Serial counter of the heap (stamped into each new block).
void MspaceSetAllocationCount(Mspace* heap, uint32_t count);
uint32_t MspaceHeapNumber(const Mspace* heap);
size_t MspaceFootprint(const Mspace* heap);

void* MspaceAlloc(Mspace* heap, size_t n);
// count * size bytes, zero-filled; an overflowing product raises the heap error.
void* MspaceCalloc(Mspace* heap, size_t count, size_t size);
// alignment up to 16 is a plain allocation; other values that are not a
// power of two become the next power of two.
void* MspaceAllocAligned(Mspace* heap, size_t alignment, size_t n);

// Frees into the owning heap; null does nothing.
void MemFree(void* p);
// p must not be null. n == 0 frees p and returns null. On failure null is
// returned and p stays valid.
void* MemRealloc(void* p, size_t n);
// p == null allocates n bytes from the current heap, else MemRealloc.
void* MemResize(void* p, size_t n);
// Resizes the block in *slot (null: allocates from the current heap) and
// stores the result there. An empty slot with n == 0 stays empty; a failed
// resize leaves the slot as it was and returns null.
void* ResizeBlock(void** slot, size_t n);
template <typename T>
T* ResizeBlock(T** slot, size_t n) {
    return static_cast<T*>(ResizeBlock(reinterpret_cast<void**>(slot), n));
}
// Grows the block in place towards n bytes as far as the heap's top allows;
// never moves or shrinks it. Returns the usable size afterwards.
size_t MemResizeInPlace(void* p, size_t n);
// Usable size of a block in use (0 for null or a block not in use).
size_t MemBlockSize(const void* p);
// Sets (counted != 0) or clears the counted flag of the block's serial;
// returns its usable size (0 for null).
size_t MemCountBlock(void* p, int counted);
// The heap that owns the block (null for null).
Mspace* MemOwner(const void* p);
// Serial word of the block (the counted flag included).
uint32_t MemSerial(const void* p);

// Test hook for memory exhaustion: after this many more allocations, every
// allocation and every resize that needs more room fails as when the system
// has no memory left. Negative switches it off (default). operator new is
// not affected: its failure is fatal, and it allocates through
// MspaceAllocPastFaults once an injected failure has hit it.
void SetAllocFaultAfter(int64_t count);
// The same with one failure only: after this many more allocations the next
// one fails, and those after it succeed again.
void SetAllocFaultOnceAfter(int64_t count);
// True when an injected failure has happened since the hook was last set.
bool AllocFaultHappened();
// MspaceAllocAligned with no injected failure; null at once when the
// calling thread's last failure was not injected (it was real).
void* MspaceAllocPastFaults(Mspace* heap, size_t alignment, size_t n);

// True when the program's malloc, free and operator new are the heaps'
// (false in builds that keep the C library's allocator).
bool HeapsOwnCLibraryAllocator();

}  // namespace runtime
