#include "runtime/base/mspace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include <emmintrin.h>

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_cache.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/thread_memory.h"

namespace runtime {

// Chunk layout (64-bit). Chunks lie 8 bytes past a 16-byte boundary so that
// the caller's pointer (chunk + 24) is 16-byte aligned; sizes are multiples
// of 16.
//   +0   previous foot: size of the previous chunk when it is free, else its
//        footer (owning heap XOR process magic)
//   +8   head: size | kPrevInUse | kInUse
//   +16  serial (u32), front guard (u32)         | free: forward link
//   +24  caller's bytes ...                       | free: backward link
//        (tree chunks: +32 children, +48 parent, +56 bin index)
//   end-8  two back guards (u32 each)
//   end    footer = previous foot of the following chunk
// A segment ends with a trailer chunk (in use) holding a copy of the
// segment's record and a run of fence words.

namespace {

constexpr size_t kPrevInUse = 1;
constexpr size_t kInUse = 2;
constexpr size_t kInUseBits = kPrevInUse | kInUse;
constexpr size_t kFlagBits = 7;
constexpr size_t kFenceHead = kInUseBits | sizeof(size_t);

constexpr size_t kSmallBinShift = 4;
constexpr size_t kMaxSmallSize = kMaxSmallRequest + kChunkOverhead;  // 256
constexpr size_t kMinLargeSize = kMaxSmallSize + kChunkAlign;        // 272
constexpr unsigned kSmallBinCount = (kMaxSmallSize >> kSmallBinShift) + 1;
constexpr unsigned kTreeBinCount = 32;
constexpr unsigned kTreeBinShift = 8;
constexpr unsigned kSizeBits = sizeof(size_t) * 8;

// Trailer: previous foot, head, the segment record copy, three fence words.
constexpr size_t kSegmentTrailerSize = 88;
// A chunk's offset from its segment base.
constexpr size_t kSegmentChunkOffset = kChunkAlign - sizeof(size_t);
// Growth adds room for a trailer and a minimum top beyond the request.
constexpr size_t kGrowPadding = kSegmentTrailerSize + kMinChunkSize + kChunkAlign;
// Front guard of a block that waits in a thread cache: freeing or resizing
// it again finds the block not in use, as it would without the cache.
constexpr uint32_t kCachedGuard = 0xFEEEFEEEu;

static_assert(kSmallBinCount <= 32 && kMinLargeSize > kMaxSmallSize);
static_assert(kChunkMemOffset + sizeof(uint32_t) * 2 == kChunkOverhead);
static_assert((kSegmentTrailerSize + kSegmentChunkOffset) % kChunkAlign == 0);

struct __attribute__((may_alias)) Chunk {
    size_t prevFoot;
    size_t head;
    Chunk* fd;
    Chunk* bk;
    Chunk* child[2];
    Chunk* parent;
    size_t index;
};

using Word32 = uint32_t __attribute__((may_alias));
using Word64 = uint64_t __attribute__((may_alias));

struct BinHead {
    size_t prevFoot;
    size_t head;
    Chunk* fd;
    Chunk* bk;
};

}  // namespace

struct Mspace {
    uint32_t smallMap;
    uint32_t treeMap;
    size_t victimSize;
    size_t topSize;
    char* lowestAddress;
    Chunk* victim;
    Chunk* top;
    uint32_t magic;
    BinHead smallBins[kSmallBinCount];
    Chunk* treeBins[kTreeBinCount];
    size_t footprint;
    size_t maxFootprint;
    uint32_t allocationCount;
    uint32_t heapNumber;
    uint32_t flags;
    volatile int32_t lockWord;
    HeapRegion* region;
    HeapSegment firstSegment;
};

namespace {

constexpr size_t AlignUp(size_t n, size_t a) {
    return (n + a - 1) & ~(a - 1);
}

constexpr size_t kHeapRecordChunkSize = AlignUp(sizeof(Mspace) + kChunkOverhead, kChunkAlign);

// Process-wide parameters, set once under the global lock.
size_t g_pageSize;
size_t g_granule;
uint32_t g_processMagic;
volatile int32_t g_globalLock;
volatile int32_t g_heapCounter;

// Allocations left before injected failures start; negative: none injected.
std::atomic<int64_t> g_allocFaultBudget{-1};
// Only one allocation fails; the hook is off again after it.
std::atomic<bool> g_allocFaultOnce{false};
// An injected failure has happened since the hook was set.
std::atomic<bool> g_allocFaultFired{false};
thread_local int t_allocFaultsPassed;
// The last allocation of this thread failed for the hook.
thread_local bool t_allocFaultHit;

[[gnu::noinline, gnu::cold]] bool TakeAllocFault() {
    if (t_allocFaultsPassed != 0) return false;
    int64_t left = g_allocFaultBudget.load();
    while (left > 0 && !g_allocFaultBudget.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 0) return false;
    if (g_allocFaultOnce.load() && !g_allocFaultBudget.compare_exchange_strong(left, -1)) {
        return false;
    }
    t_allocFaultHit = true;
    g_allocFaultFired.store(true);
    return true;
}

// True when this allocation is to fail for the test hook.
inline bool AllocFaultInjected() {
    return g_allocFaultBudget.load(std::memory_order_relaxed) >= 0 && TakeAllocFault();
}

// ---------------------------------------------------------------------------
// Chunk helpers

inline size_t ChunkSize(const Chunk* p) {
    return p->head & ~kFlagBits;
}
inline bool IsInUse(const Chunk* p) {
    return (p->head & kInUse) != 0;
}
inline bool PrevInUse(const Chunk* p) {
    return (p->head & kPrevInUse) != 0;
}
// The head of a block in use is read outside the heap's lock by the thread
// that holds the block, to find its size and owner, and a free into the
// thread's cache reads the successor's head to see that it shows the block
// in use. The size and in-use bits of a block in use change only through its
// holder, and every rewrite of its successor's head (by neighbours, under
// the lock) keeps the previous-in-use bit set while it is in use. Heads are
// therefore written atomically everywhere; relaxed order is enough, as the
// reader relies on no bit that may change meanwhile.
inline size_t LoadHead(const Chunk* p) {
    return __atomic_load_n(&p->head, __ATOMIC_RELAXED);
}
inline void StoreHead(Chunk* p, size_t head) {
    __atomic_store_n(&p->head, head, __ATOMIC_RELAXED);
}
inline size_t HeldSize(const Chunk* p) {
    return LoadHead(p) & ~kFlagBits;
}
inline void StorePrevInUse(Chunk* p, size_t bit) {
    __atomic_store_n(&p->head, (p->head & ~kPrevInUse) | bit, __ATOMIC_RELAXED);
}
inline Chunk* ChunkAt(void* p, size_t offset) {
    return reinterpret_cast<Chunk*>(static_cast<char*>(p) + offset);
}
inline Chunk* NextChunk(Chunk* p) {
    return ChunkAt(p, ChunkSize(p));
}
inline void* ChunkToMem(Chunk* p) {
    return reinterpret_cast<char*>(p) + kChunkMemOffset;
}
inline Chunk* MemToChunk(const void* m) {
    return reinterpret_cast<Chunk*>(const_cast<char*>(static_cast<const char*>(m)) -
                                    kChunkMemOffset);
}
inline Word32* SerialWord(Chunk* p) {
    return reinterpret_cast<Word32*>(&p->fd);
}
// The holder of a block sets its counted flag without the lock while walks
// under the lock read serials or hide blocks: those accesses are atomic.
inline uint32_t LoadSerial(Chunk* p) {
    return __atomic_load_n(SerialWord(p), __ATOMIC_RELAXED);
}
inline Word32* FrontGuard(Chunk* p) {
    return SerialWord(p) + 1;
}
inline Word32* BackGuards(Chunk* p, size_t size) {
    return reinterpret_cast<Word32*>(reinterpret_cast<char*>(p) + size - 2 * sizeof(uint32_t));
}
inline size_t Footer(const Mspace* m) {
    return reinterpret_cast<uintptr_t>(m) ^ uintptr_t { g_processMagic };
}

inline size_t RequestToSize(size_t n) {
    return n <= kMinUsableSize ? kMinChunkSize : AlignUp(n + kChunkOverhead, kChunkAlign);
}

inline bool IsSmall(size_t size) {
    return (size >> kSmallBinShift) < kSmallBinCount;
}
inline unsigned SmallIndex(size_t size) {
    return unsigned(size >> kSmallBinShift);
}
inline size_t SmallIndexSize(unsigned i) {
    return size_t(i) << kSmallBinShift;
}
inline Chunk* SmallBin(Mspace* m, unsigned i) {
    return reinterpret_cast<Chunk*>(&m->smallBins[i]);
}
inline uint32_t Bit(unsigned i) {
    return uint32_t{1} << i;
}
inline uint32_t LeftBits(uint32_t x) {
    return (x << 1) | (~(x << 1) + 1);
}

unsigned TreeIndex(size_t size) {
    const size_t x = size >> kTreeBinShift;
    if (x == 0) return 0;
    if (x > 0xFFFF) return kTreeBinCount - 1;
    const unsigned k = unsigned(kSizeBits - 1 - __builtin_clzll(x));
    return (k << 1) + unsigned((size >> (k + (kTreeBinShift - 1))) & 1);
}

inline unsigned LeftShiftForTreeIndex(unsigned i) {
    return i == kTreeBinCount - 1 ? 0 : (kSizeBits - 1) - ((i >> 1) + kTreeBinShift - 2);
}

inline Chunk* LeftmostChild(Chunk* t) {
    return t->child[0] != nullptr ? t->child[0] : t->child[1];
}

inline bool OkAddress(const Mspace* m, const void* p) {
    return static_cast<const char*>(p) >= m->lowestAddress;
}

// Marks for free chunks: head with the previous-in-use bit, size in the foot.
inline void SetFreeChunk(Chunk* p, size_t size) {
    StoreHead(p, size | kPrevInUse);
    ChunkAt(p, size)->prevFoot = size;
}
inline void SetFreeWithPrevInUse(Chunk* p, size_t size, Chunk* next) {
    StorePrevInUse(next, 0);
    SetFreeChunk(p, size);
}
// In-use chunk whose successor learns that it is in use.
inline void SetInUseAndPrevInUse(Chunk* p, size_t size) {
    StoreHead(p, size | kInUseBits);
    StorePrevInUse(ChunkAt(p, size), kPrevInUse);
}

// Guards and footer of a block in use.
inline void GuardBlock(Mspace* m, Chunk* p) {
    const size_t size = ChunkSize(p);
    *FrontGuard(p) = kGuardWord;
    Word32* back = BackGuards(p, size);
    back[0] = kGuardWord;
    back[1] = kGuardWord;
    ChunkAt(p, size)->prevFoot = Footer(m);
}

// Serials a thread takes from a locked heap's counter at once. Threads
// that allocate from one heap would otherwise contend for its counter's
// cache line on every allocation.
constexpr uint32_t kSerialBatch = 64;

// The slot of c that serves m, which becomes the hint (the owner is in its
// cache); null when there is none.
inline HeapCacheSlot* SlotOf(HeapCache* c, const Mspace* m) {
    for (HeapCacheSlot& s : c->slots) {
        if (s.heap.load(std::memory_order_relaxed) == m) {
            t_heapCacheHint = &s;
            return &s;
        }
    }
    return nullptr;
}

// A locked heap's counter changes only under its lock, batches for the
// thread caches included, so carving a block needs no atomic increment.
// The accesses are atomic (relaxed) all the same: the counter is a word
// that other threads read.
inline uint32_t TakeSerials(Mspace* m, uint32_t count) {
    const uint32_t first = __atomic_load_n(&m->allocationCount, __ATOMIC_RELAXED);
    __atomic_store_n(&m->allocationCount, first + count, __ATOMIC_RELAXED);
    return first;
}

// The next serial of the slot's batch; the caller holds the heap's lock
// (the owner is in its cache).
inline uint32_t SlotSerialLocked(Mspace* m, HeapCacheSlot* s) {
    if (s->serialNext == s->serialEnd) {
        s->serialNext = TakeSerials(m, kSerialBatch);
        s->serialEnd = s->serialNext + kSerialBatch;
    }
    return s->serialNext++;
}

// A new batch for the slot, taken under the heap's lock.
void RefillSerials(Mspace* m, HeapCacheSlot* s);

// The next serial of the slot's batch; the caller holds no heap lock (the
// owner is in its cache).
inline uint32_t SlotSerial(Mspace* m, HeapCacheSlot* s) {
    if (s->serialNext == s->serialEnd) [[unlikely]]
        RefillSerials(m, s);
    return s->serialNext++;
}

// The serial of a new block; the caller holds the heap's lock. A thread
// with a slot for a locked heap takes every serial from its batch, which
// keeps its serials in the order of its allocations. Draining the slot
// gives what is left of the batch back while nobody took serials since, so
// that the counter reads as without caches.
inline uint32_t NextSerial(Mspace* m) {
    if (!(m->flags & kHeapLocked)) return m->allocationCount++;
    if (g_heapCachesOn.load(std::memory_order_relaxed)) {
        HeapCache* c = t_heapCache;
        if (c != nullptr && EnterCache(c)) {
            HeapCacheSlot* s = t_heapCacheHint->heap.load(std::memory_order_relaxed) == m
                                   ? t_heapCacheHint
                                   : SlotOf(c, m);
            const uint32_t serial = s != nullptr ? SlotSerialLocked(m, s) : 0;
            LeaveCache(c);
            if (s != nullptr) return serial;
        }
    }
    return TakeSerials(m, 1);
}

// The serial word and the front guard in one store.
inline void StoreSerialAndGuard(Chunk* p, uint32_t serial, uint32_t guard) {
    __atomic_store_n(reinterpret_cast<Word64*>(SerialWord(p)),
                     uint64_t{serial} | uint64_t{guard} << 32, __ATOMIC_RELAXED);
}

// Serial, guards and footer of a block handed out.
inline void StampBlock(Mspace* m, Chunk* p) {
    __atomic_store_n(SerialWord(p), NextSerial(m), __ATOMIC_RELAXED);
    GuardBlock(m, p);
}

// ---------------------------------------------------------------------------
// The heap error. Checks inside a locked section report their failure and
// return; the public entry point raises once the lock is released.

void RaiseHeapError(const char* text) {
    platform::RaiseException(platform::kExceptionAccessViolation, text);
}

struct Failure {
    const char* text = nullptr;
    size_t unreservedSize = 0;  // a fresh reservation of this size failed
    bool Set(const char* t) {
        if (text == nullptr) text = t;
        return false;
    }
};

// Waits for a contended heap lock: spins on a plain read (which keeps the
// cache line shared) and tries the compare-exchange only once the word is
// free; after a bounded spin it yields between tries.
[[gnu::noinline]] void WaitForHeapLock(volatile int32_t* word) {
    for (int spins = 0;; ++spins) {
        if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 &&
            __sync_bool_compare_and_swap(word, 0, 1))
            return;
        if (spins < 64)
            __builtin_ia32_pause();
        else
            platform::Sleep(0);
    }
}

// The heap's spin lock word. The uncontended case is one compare-exchange
// here; a contended one waits in WaitForHeapLock. Release is a store with
// release order, which is all a lock word needs.
class HeapLock {
public:
    explicit HeapLock(Mspace* m) : m_(m) {
        if (m_->flags & kHeapLocked) {
            if (!__sync_bool_compare_and_swap(&m_->lockWord, 0, 1)) [[unlikely]]
                WaitForHeapLock(&m_->lockWord);
        }
    }
    ~HeapLock() {
        if (m_->flags & kHeapLocked) __atomic_store_n(&m_->lockWord, 0, __ATOMIC_RELEASE);
    }
    HeapLock(const HeapLock&) = delete;
    HeapLock& operator=(const HeapLock&) = delete;

private:
    Mspace* m_;
};

[[gnu::noinline]] void RefillSerials(Mspace* m, HeapCacheSlot* s) {
    HeapLock lock(m);
    s->serialNext = TakeSerials(m, kSerialBatch);
    s->serialEnd = s->serialNext + kSerialBatch;
}

class GlobalLock {
public:
    GlobalLock() { platform::SpinLock(&g_globalLock); }
    ~GlobalLock() { platform::SpinUnlock(&g_globalLock); }
};

bool IsPowerOfTwo(size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// The magic is stored last, with release order; a thread that sees it with
// acquire order sees the page size and granule too.
bool SetUpParameters() {
    if (__atomic_load_n(&g_processMagic, __ATOMIC_ACQUIRE) == kProcessMagic) return true;
    GlobalLock lock;
    if (g_processMagic != kProcessMagic) {
        const size_t page = platform::PageSize();
        const size_t granule = platform::AllocationGranule();
        if (!IsPowerOfTwo(page) || !IsPowerOfTwo(granule) || granule < page) return false;
        g_pageSize = page;
        g_granule = granule;
        __atomic_store_n(&g_processMagic, kProcessMagic, __ATOMIC_RELEASE);
    }
    return true;
}

inline bool ValidHeap(const Mspace* m) {
    return m != nullptr && m->magic == g_processMagic;
}

// ---------------------------------------------------------------------------
// Bins

bool InsertSmallChunk(Mspace* m, Chunk* p, size_t size, Failure& f) {
    const unsigned i = SmallIndex(size);
    Chunk* b = SmallBin(m, i);
    Chunk* fwd = b;
    if (!(m->smallMap & Bit(i))) {
        m->smallMap |= Bit(i);
    } else if (OkAddress(m, b->fd)) {
        fwd = b->fd;
    } else {
        return f.Set("heap error: bad small bin link");
    }
    b->fd = p;
    fwd->bk = p;
    p->fd = fwd;
    p->bk = b;
    return true;
}

bool UnlinkSmallChunk(Mspace* m, Chunk* p, size_t size, Failure& f) {
    Chunk* fwd = p->fd;
    Chunk* back = p->bk;
    const unsigned i = SmallIndex(size);
    Chunk* b = SmallBin(m, i);
    if (fwd == p || back == p || ChunkSize(p) != SmallIndexSize(i))
        return f.Set("heap error: bad small chunk");
    if (fwd == back) {
        if (fwd != b) return f.Set("heap error: bad small bin link");
        m->smallMap &= ~Bit(i);
    } else if ((fwd == b || OkAddress(m, fwd)) && (back == b || OkAddress(m, back)) &&
               fwd->bk == p && back->fd == p) {
        fwd->bk = back;
        back->fd = fwd;
    } else {
        return f.Set("heap error: bad small bin link");
    }
    return true;
}

bool UnlinkFirstSmallChunk(Mspace* m, Chunk* b, Chunk* p, unsigned i, Failure& f) {
    Chunk* fwd = p->fd;
    if (p == b || p == fwd || ChunkSize(p) != SmallIndexSize(i))
        return f.Set("heap error: bad small bin");
    if (b == fwd) {
        m->smallMap &= ~Bit(i);
    } else if (OkAddress(m, fwd) && fwd->bk == p) {
        b->fd = fwd;
        fwd->bk = b;
    } else {
        return f.Set("heap error: bad small bin link");
    }
    return true;
}

bool InsertLargeChunk(Mspace* m, Chunk* x, size_t size, Failure& f) {
    const unsigned i = TreeIndex(size);
    Chunk** h = &m->treeBins[i];
    x->index = i;
    x->child[0] = x->child[1] = nullptr;
    if (!(m->treeMap & Bit(i))) {
        m->treeMap |= Bit(i);
        *h = x;
        x->parent = reinterpret_cast<Chunk*>(h);
        x->fd = x->bk = x;
        return true;
    }
    Chunk* t = *h;
    size_t k = size << LeftShiftForTreeIndex(i);
    for (;;) {
        if (ChunkSize(t) != size) {
            Chunk** c = &t->child[(k >> (kSizeBits - 1)) & 1];
            k <<= 1;
            if (*c != nullptr) {
                t = *c;
            } else if (OkAddress(m, c)) {
                *c = x;
                x->parent = t;
                x->fd = x->bk = x;
                return true;
            } else {
                return f.Set("heap error: bad tree link");
            }
        } else {
            Chunk* fwd = t->fd;
            if (!OkAddress(m, t) || !OkAddress(m, fwd)) return f.Set("heap error: bad tree link");
            t->fd = fwd->bk = x;
            x->fd = fwd;
            x->bk = t;
            x->parent = nullptr;
            return true;
        }
    }
}

bool UnlinkLargeChunk(Mspace* m, Chunk* x, Failure& f) {
    Chunk* xp = x->parent;
    Chunk* r;
    if (x->bk != x) {
        Chunk* fwd = x->fd;
        r = x->bk;
        if (!OkAddress(m, fwd) || fwd->bk != x || r->fd != x)
            return f.Set("heap error: bad tree link");
        fwd->bk = r;
        r->fd = fwd;
    } else {
        Chunk** rp;
        if ((r = *(rp = &x->child[1])) != nullptr || (r = *(rp = &x->child[0])) != nullptr) {
            Chunk** cp;
            while (*(cp = &r->child[1]) != nullptr || *(cp = &r->child[0]) != nullptr)
                r = *(rp = cp);
            if (!OkAddress(m, rp)) return f.Set("heap error: bad tree link");
            *rp = nullptr;
        }
    }
    if (xp != nullptr) {
        Chunk** h = &m->treeBins[x->index];
        if (x == *h) {
            if ((*h = r) == nullptr) m->treeMap &= ~Bit(unsigned(x->index));
        } else if (OkAddress(m, xp)) {
            if (xp->child[0] == x)
                xp->child[0] = r;
            else
                xp->child[1] = r;
        } else {
            return f.Set("heap error: bad tree link");
        }
        if (r != nullptr) {
            if (!OkAddress(m, r)) return f.Set("heap error: bad tree link");
            r->parent = xp;
            for (int side = 0; side < 2; ++side) {
                if (Chunk* c = x->child[side]) {
                    if (!OkAddress(m, c)) return f.Set("heap error: bad tree link");
                    r->child[side] = c;
                    c->parent = r;
                }
            }
        }
    }
    return true;
}

bool InsertChunk(Mspace* m, Chunk* p, size_t size, Failure& f) {
    return IsSmall(size) ? InsertSmallChunk(m, p, size, f) : InsertLargeChunk(m, p, size, f);
}

bool UnlinkChunk(Mspace* m, Chunk* p, size_t size, Failure& f) {
    return IsSmall(size) ? UnlinkSmallChunk(m, p, size, f) : UnlinkLargeChunk(m, p, f);
}

// The old victim goes into its small bin; p becomes the victim.
bool ReplaceVictim(Mspace* m, Chunk* p, size_t size, Failure& f) {
    if (m->victimSize != 0) {
        if (!IsSmall(m->victimSize)) return f.Set("heap error: victim is not small");
        if (!InsertSmallChunk(m, m->victim, m->victimSize, f)) return false;
    }
    m->victimSize = size;
    m->victim = p;
    return true;
}

// ---------------------------------------------------------------------------
// Segments

HeapSegment* SegmentHolding(Mspace* m, const void* p) {
    const char* a = static_cast<const char*>(p);
    for (HeapSegment* s = &m->firstSegment; s != nullptr; s = s->next)
        if (a >= s->base && a < s->base + s->committedSize) return s;
    return nullptr;
}

inline Chunk* TrailerOf(const HeapSegment* s) {
    return reinterpret_cast<Chunk*>(s->base + s->committedSize - kSegmentTrailerSize);
}
inline Chunk* FirstChunkOf(const HeapSegment* s) {
    return reinterpret_cast<Chunk*>(s->base + kSegmentChunkOffset);
}
inline HeapSegment* TrailerRecord(Chunk* trailer) {
    return reinterpret_cast<HeapSegment*>(&trailer->fd);
}

// A first segment that lies in a region is linked into the region's list of
// used ranges, and other heaps' creation and destruction rewrite its nextUsed
// under the global lock, not under this heap's: that link is loaded
// atomically (a copy only records it; nothing follows the copy's link).
void CopySegmentRecord(HeapSegment* to, const HeapSegment* from) {
    HeapSegment* nextUsed = __atomic_load_n(&from->nextUsed, __ATOMIC_RELAXED);
    *to = HeapSegment{from->base,          from->reservedSize, nextUsed,
                      from->committedSize, from->next,         from->flags};
}

// Writes the segment's trailer at its committed end (keeping the previous
// chunk's in-use bit) and returns where the record copy lies there.
HeapSegment* PlaceTrailer(HeapSegment* s, size_t prevInUse) {
    Chunk* t = TrailerOf(s);
    StoreHead(t, kSegmentTrailerSize | kInUse | prevInUse);
    HeapSegment* copy = TrailerRecord(t);
    if (copy != s) CopySegmentRecord(copy, s);
    size_t* fences =
        reinterpret_cast<size_t*>(reinterpret_cast<char*>(t) + 16 + sizeof(HeapSegment));
    for (size_t* w = fences;
         w < reinterpret_cast<size_t*>(reinterpret_cast<char*>(t) + kSegmentTrailerSize); ++w)
        *w = kFenceHead;
    return copy;
}

// Added segments keep their live record in their own trailer; when the
// trailer moves, the list is relinked to the new place.
HeapSegment* MoveTrailer(Mspace* m, HeapSegment* s, size_t prevInUse) {
    if (s == &m->firstSegment) {
        PlaceTrailer(s, prevInUse);
        return s;
    }
    HeapSegment saved = *s;
    HeapSegment* pred = &m->firstSegment;
    while (pred->next != s) pred = pred->next;
    Chunk* t = reinterpret_cast<Chunk*>(saved.base + saved.committedSize - kSegmentTrailerSize);
    HeapSegment* record = TrailerRecord(t);
    *record = saved;
    PlaceTrailer(record, prevInUse);
    pred->next = record;
    return record;
}

void AddFootprint(Mspace* m, size_t bytes) {
    m->footprint += bytes;
    if (m->footprint > m->maxFootprint) m->maxFootprint = m->footprint;
}

// Serves nb bytes from the front of a range just joined in front of
// segment s (whose base was oldBase).
Chunk* PrependAlloc(Mspace* m, char* newBase, char* oldBase, size_t nb, Failure& f) {
    Chunk* p = ChunkAt(newBase, kSegmentChunkOffset);
    Chunk* oldFirst = ChunkAt(oldBase, kSegmentChunkOffset);
    size_t psize = size_t(reinterpret_cast<char*>(oldFirst) - reinterpret_cast<char*>(p));
    Chunk* q = ChunkAt(p, nb);
    size_t qsize = psize - nb;
    StoreHead(p, nb | kInUseBits);
    if (oldFirst == m->top) {
        const size_t tsize = m->topSize += qsize;
        m->top = q;
        StoreHead(q, tsize | kPrevInUse);
    } else if (oldFirst == m->victim) {
        const size_t dsize = m->victimSize += qsize;
        m->victim = q;
        SetFreeChunk(q, dsize);
    } else {
        if (!IsInUse(oldFirst)) {
            const size_t nsize = ChunkSize(oldFirst);
            if (!UnlinkChunk(m, oldFirst, nsize, f)) return nullptr;
            qsize += nsize;
            SetFreeChunk(q, qsize);
        } else {
            SetFreeWithPrevInUse(q, qsize, oldFirst);
        }
        if (!InsertChunk(m, q, qsize, f)) return nullptr;
    }
    return p;
}

// The old top is closed: what lies before its trailer becomes a free chunk.
bool AddSegment(Mspace* m, char* base, size_t size, Failure& f) {
    HeapSegment* oldSegment = SegmentHolding(m, m->top);
    Chunk* oldTop = m->top;
    const size_t oldTopSize = m->topSize;

    // The new segment's record lives in its trailer.
    Chunk* trailer = reinterpret_cast<Chunk*>(base + size - kSegmentTrailerSize);
    HeapSegment* record = TrailerRecord(trailer);
    *record = HeapSegment{base, size, nullptr, size, m->firstSegment.next, kSegmentOwned};
    m->firstSegment.next = record;
    m->top = FirstChunkOf(record);
    m->topSize = size - kSegmentChunkOffset - kSegmentTrailerSize;
    StoreHead(m->top, m->topSize | kPrevInUse);
    PlaceTrailer(record, 0);

    if (oldSegment != nullptr && oldTopSize != 0) {
        if (oldTopSize < kMinChunkSize) return f.Set("heap error: bad top");
        SetFreeWithPrevInUse(oldTop, oldTopSize, ChunkAt(oldTop, oldTopSize));
        if (!InsertChunk(m, oldTop, oldTopSize, f)) return false;
    }
    return true;
}

// Finds more memory for a request of nb bytes; the chunk handed back is
// marked in use (not yet stamped). Null when no memory could be had.
Chunk* GrowHeap(Mspace* m, size_t nb, Failure& f) {
    const size_t asize = AlignUp(nb + kGrowPadding, g_granule);
    if (asize <= nb) return nullptr;

    // Commit more of the reservation that holds the top.
    if (HeapSegment* s = SegmentHolding(m, m->top)) {
        if ((s->flags & kSegmentOwned) && s->reservedSize - s->committedSize >= asize) {
            if (!platform::CommitPages(s->base + s->committedSize, asize)) return nullptr;
            s->committedSize += asize;
            m->topSize += asize;
            StoreHead(m->top, m->topSize | kPrevInUse);
            MoveTrailer(m, s, 0);
            AddFootprint(m, asize);
            return nullptr;  // served by the caller from the top
        }
    }

    char* base = static_cast<char*>(TryReserveAddressSpace(asize));
    if (base == nullptr) {
        f.unreservedSize = asize;
        return nullptr;
    }
    if (!platform::CommitPages(base, asize)) {
        platform::ReleaseAddressRange(base, asize);
        return nullptr;
    }
    AddFootprint(m, asize);
    // Frees into a thread cache read it without the lock.
    if (base < m->lowestAddress) __atomic_store_n(&m->lowestAddress, base, __ATOMIC_RELAXED);

    // A range right behind the segment that holds the top extends it.
    HeapSegment* topSegment = SegmentHolding(m, m->top);
    if (topSegment != nullptr && (topSegment->flags & kSegmentOwned) &&
        !(topSegment->flags & kSegmentInRegion) &&
        topSegment->committedSize == topSegment->reservedSize &&
        topSegment->base + topSegment->reservedSize == base) {
        topSegment->reservedSize += asize;
        topSegment->committedSize += asize;
        m->topSize += asize;
        StoreHead(m->top, m->topSize | kPrevInUse);
        MoveTrailer(m, topSegment, 0);
        return nullptr;
    }
    // A range right in front of a segment is joined to it.
    for (HeapSegment* s = &m->firstSegment; s != nullptr; s = s->next) {
        if (s->base == base + asize && (s->flags & kSegmentOwned) &&
            !(s->flags & kSegmentInRegion)) {
            char* oldBase = s->base;
            s->base = base;
            s->reservedSize += asize;
            s->committedSize += asize;
            if (s == &m->firstSegment) CopySegmentRecord(TrailerRecord(TrailerOf(s)), s);
            Chunk* p = PrependAlloc(m, base, oldBase, nb, f);
            if (p == nullptr) return nullptr;
            return p;
        }
    }
    if (!AddSegment(m, base, asize, f)) return nullptr;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Allocation

Chunk* AllocLarge(Mspace* m, size_t nb, Failure& f) {
    Chunk* v = nullptr;
    size_t rsize = size_t(0) - nb;
    Chunk* t;
    const unsigned idx = TreeIndex(nb);
    if ((t = m->treeBins[idx]) != nullptr) {
        size_t sizebits = nb << LeftShiftForTreeIndex(idx);
        Chunk* rst = nullptr;
        for (;;) {
            const size_t trem = ChunkSize(t) - nb;
            if (trem < rsize) {
                v = t;
                if ((rsize = trem) == 0) break;
            }
            Chunk* rt = t->child[1];
            t = t->child[(sizebits >> (kSizeBits - 1)) & 1];
            if (rt != nullptr && rt != t) rst = rt;
            if (t == nullptr) {
                t = rst;
                break;
            }
            sizebits <<= 1;
        }
    }
    if (t == nullptr && v == nullptr) {
        const uint32_t leftbits = LeftBits(Bit(idx)) & m->treeMap;
        if (leftbits != 0) t = m->treeBins[__builtin_ctz(leftbits)];
    }
    while (t != nullptr) {
        const size_t trem = ChunkSize(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
        t = LeftmostChild(t);
    }
    if (v == nullptr || rsize >= m->victimSize - nb) return nullptr;
    if (!OkAddress(m, v)) {
        f.Set("heap error: bad tree chunk");
        return nullptr;
    }
    if (!UnlinkLargeChunk(m, v, f)) return nullptr;
    if (rsize < kMinChunkSize) {
        SetInUseAndPrevInUse(v, rsize + nb);
    } else {
        StoreHead(v, nb | kInUseBits);
        Chunk* r = ChunkAt(v, nb);
        SetFreeChunk(r, rsize);
        if (!InsertChunk(m, r, rsize, f)) return nullptr;
    }
    return v;
}

Chunk* AllocSmallFromTree(Mspace* m, size_t nb, Failure& f) {
    const unsigned i = unsigned(__builtin_ctz(m->treeMap));
    Chunk* v = m->treeBins[i];
    Chunk* t = v;
    size_t rsize = ChunkSize(t) - nb;
    while ((t = LeftmostChild(t)) != nullptr) {
        const size_t trem = ChunkSize(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
    }
    if (!OkAddress(m, v)) {
        f.Set("heap error: bad tree chunk");
        return nullptr;
    }
    if (!UnlinkLargeChunk(m, v, f)) return nullptr;
    if (rsize < kMinChunkSize) {
        SetInUseAndPrevInUse(v, rsize + nb);
    } else {
        StoreHead(v, nb | kInUseBits);
        Chunk* r = ChunkAt(v, nb);
        SetFreeChunk(r, rsize);
        if (!ReplaceVictim(m, r, rsize, f)) return nullptr;
    }
    return v;
}

// Serves a chunk of nb bytes (in use, not stamped); null when the heap has
// no memory for it. The caller holds the lock.
inline __attribute__((always_inline)) Chunk* AllocChunk(Mspace* m, size_t nb, Failure& f) {
    if (nb <= kMaxSmallSize) {
        unsigned idx = SmallIndex(nb);
        uint32_t smallbits = m->smallMap >> idx;
        if (smallbits & 3) {
            idx += ~smallbits & 1;
            Chunk* b = SmallBin(m, idx);
            Chunk* p = b->fd;
            if (!UnlinkFirstSmallChunk(m, b, p, idx, f)) return nullptr;
            SetInUseAndPrevInUse(p, SmallIndexSize(idx));
            return p;
        }
        if (nb > m->victimSize) {
            if (smallbits != 0) {
                const uint32_t leftbits = (smallbits << idx) & LeftBits(Bit(idx));
                const unsigned i = unsigned(__builtin_ctz(leftbits));
                Chunk* b = SmallBin(m, i);
                Chunk* p = b->fd;
                if (!UnlinkFirstSmallChunk(m, b, p, i, f)) return nullptr;
                const size_t rsize = SmallIndexSize(i) - nb;
                if (rsize < kMinChunkSize) {
                    SetInUseAndPrevInUse(p, SmallIndexSize(i));
                } else {
                    StoreHead(p, nb | kInUseBits);
                    Chunk* r = ChunkAt(p, nb);
                    SetFreeChunk(r, rsize);
                    if (!ReplaceVictim(m, r, rsize, f)) return nullptr;
                }
                return p;
            }
            if (m->treeMap != 0) {
                Chunk* p = AllocSmallFromTree(m, nb, f);
                if (p != nullptr || f.text != nullptr) return p;
            }
        }
    } else if (m->treeMap != 0) {
        Chunk* p = AllocLarge(m, nb, f);
        if (p != nullptr || f.text != nullptr) return p;
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (nb <= m->victimSize) {
            const size_t rsize = m->victimSize - nb;
            Chunk* p = m->victim;
            if (rsize >= kMinChunkSize) {
                Chunk* r = m->victim = ChunkAt(p, nb);
                m->victimSize = rsize;
                SetFreeChunk(r, rsize);
                StoreHead(p, nb | kInUseBits);
            } else {
                const size_t dvs = m->victimSize;
                m->victimSize = 0;
                m->victim = nullptr;
                SetInUseAndPrevInUse(p, dvs);
            }
            return p;
        }
        // The top always keeps room for a minimum chunk, so that closing it
        // when a new segment takes over leaves a valid free chunk.
        if (m->topSize >= nb + kMinChunkSize) {
            const size_t rsize = m->topSize -= nb;
            Chunk* p = m->top;
            Chunk* r = m->top = ChunkAt(p, nb);
            StoreHead(r, rsize | kPrevInUse);
            StoreHead(p, nb | kInUseBits);
            return p;
        }
        if (attempt == 0) {
            Chunk* p = GrowHeap(m, nb, f);
            if (p != nullptr || f.text != nullptr) return p;
        }
    }
    return nullptr;
}

// Puts chunk p (marked in use) back; the caller holds the lock. The check
// that its successor shows it in use is made here, under the lock, as other
// threads rewrite the successor's head.
inline __attribute__((always_inline)) bool FreeChunk(Mspace* m, Chunk* p, Failure& f) {
    size_t psize = ChunkSize(p);
    Chunk* next = ChunkAt(p, psize);
    if (!PrevInUse(next)) [[unlikely]]
        return f.Set("heap error: block not in use");
    if (!OkAddress(m, p)) return f.Set("heap error: block below the heap");
    if (!PrevInUse(p)) {
        const size_t prevsize = p->prevFoot;
        Chunk* prev = reinterpret_cast<Chunk*>(reinterpret_cast<char*>(p) - prevsize);
        psize += prevsize;
        p = prev;
        if (!OkAddress(m, prev)) return f.Set("heap error: bad previous chunk");
        if (p != m->victim) {
            if (!UnlinkChunk(m, p, prevsize, f)) return false;
        } else if ((next->head & kInUseBits) == kInUseBits) {
            m->victimSize = psize;
            SetFreeWithPrevInUse(p, psize, next);
            return true;
        }
    }
    if (!(p < next)) return f.Set("heap error: bad next chunk");
    if (!IsInUse(next)) {
        if (next == m->top) {
            const size_t tsize = m->topSize += psize;
            m->top = p;
            StoreHead(p, tsize | kPrevInUse);
            if (p == m->victim) {
                m->victim = nullptr;
                m->victimSize = 0;
            }
            return true;
        }
        if (next == m->victim) {
            const size_t dsize = m->victimSize += psize;
            m->victim = p;
            SetFreeChunk(p, dsize);
            return true;
        }
        const size_t nsize = ChunkSize(next);
        psize += nsize;
        if (!UnlinkChunk(m, next, nsize, f)) return false;
        SetFreeChunk(p, psize);
        if (p == m->victim) {
            m->victimSize = psize;
            return true;
        }
    } else {
        SetFreeWithPrevInUse(p, psize, next);
    }
    return InsertChunk(m, p, psize, f);
}

// The block is broken (a double free, an overrun). A successor that does not
// show it in use is the first fault, as a check under the lock would have
// found it: it names the error.
[[gnu::noinline, gnu::cold]] Mspace* BrokenBlock(Chunk* p, size_t size, const char* fault,
                                                 Failure& f) {
    if (!(LoadHead(ChunkAt(p, size)) & kPrevInUse)) fault = "heap error: block not in use";
    f.Set(fault);
    return nullptr;
}

// Checks a block handed to free or resize and returns its owner (null when
// the block is bad). The owner's lock can only be taken once the owner is
// known, so this reads nothing that another thread writes while the block is
// in use: the size and in-use bits of its head (LoadHead), its guards and its
// footer, which names the owner. Guards and footer are written when the
// block is carved or resized; whoever frees or resizes the block got it
// through a hand-over that orders those writes before these reads. The
// successor's head, which other threads rewrite, waits for the lock
// (FreeChunk, CheckSuccessor).
inline __attribute__((always_inline)) Mspace* CheckBlock(Chunk* p, Failure& f) {
    const size_t head = LoadHead(p);
    const size_t size = head & ~kFlagBits;
    if (!(head & kInUse) || size < kMinChunkSize) [[unlikely]] {
        f.Set("heap error: block not in use");
        return nullptr;
    }
    const Word32* back = BackGuards(p, size);
    if (*FrontGuard(p) != kGuardWord || back[0] != kGuardWord || back[1] != kGuardWord)
        return BrokenBlock(p, size,
                           *FrontGuard(p) == kCachedGuard ? "heap error: block not in use"
                                                          : "heap error: guard overwritten",
                           f);
    Mspace* owner =
        reinterpret_cast<Mspace*>(ChunkAt(p, size)->prevFoot ^ uintptr_t{g_processMagic});
    if (reinterpret_cast<uintptr_t>(owner) % kChunkAlign != 0 || !ValidHeap(owner))
        return BrokenBlock(p, size, "heap error: bad block owner", f);
    return owner;
}

// Under the owner's lock: the successor must show the block in use.
inline bool CheckSuccessor(Chunk* p, Failure& f) {
    if (PrevInUse(NextChunk(p))) return true;
    return f.Set("heap error: block not in use");
}

// Cuts chunk p down to nb bytes; an excess of a minimum chunk or more is
// made a block of its own and freed. Caller holds the lock.
bool ShrinkChunk(Mspace* m, Chunk* p, size_t nb, Failure& f) {
    const size_t size = ChunkSize(p);
    const size_t rsize = size - nb;
    if (rsize < kMinChunkSize) return true;
    Chunk* r = ChunkAt(p, nb);
    StoreHead(p, (p->head & kPrevInUse) | nb | kInUse);
    StoreHead(r, rsize | kInUseBits);
    GuardBlock(m, r);
    GuardBlock(m, p);
    return FreeChunk(m, r, f);
}

// Small blocks (16 to 256 bytes, 16-aligned, a multiple of 16 long) are
// filled without a loop: 16-byte stores from both ends that overlap in the
// middle. Larger ones by memset.
inline void FillNew(Chunk* p, size_t usable) {
    char* mem = static_cast<char*>(ChunkToMem(p));
    if (usable > kMaxSmallSize) {
        memset(mem, kFillByte, usable);
        return;
    }
    typedef uint64_t Fill2 __attribute__((vector_size(16), may_alias, aligned(16)));
    const uint64_t fill = 0x0101010101010101ull * kFillByte;
    const Fill2 pattern = {fill, fill};
    auto put = [&](size_t at) { *reinterpret_cast<Fill2*>(mem + at) = pattern; };
    char* end = mem + usable;
    auto putBack = [&](size_t back) { *reinterpret_cast<Fill2*>(end - back) = pattern; };
    put(0);
    putBack(16);
    if (usable <= 32) return;
    put(16);
    putBack(32);
    if (usable <= 64) return;
    put(32);
    put(48);
    putBack(64);
    putBack(48);
    if (usable <= 128) return;
    put(64);
    put(80);
    putBack(96);
    putBack(80);
    if (usable <= 192) return;
    put(96);
    put(112);
    putBack(128);
    putBack(112);
}

// ---------------------------------------------------------------------------
// Thread caches

constexpr unsigned CacheClass(size_t size) {
    return unsigned(size >> kSmallBinShift) - unsigned(kMinChunkSize >> kSmallBinShift);
}
static_assert(CacheClass(kMaxSmallSize) == kCacheClasses - 1);

inline Chunk*& CachedLink(Chunk* p) {
    return p->bk;
}

// Stamps a chunk taken from a cache as a block carved now would be, and
// fills it. Its back guards and footer need no new stores: the free that
// cached it found them intact, and while it is cached nothing of the heap
// writes them (the chunk stays in use as far as the heap knows); only its
// front guard was changed, to mark it cached.
inline void* HandOutCached(Chunk* p, size_t nb, uint32_t serial) {
    StoreSerialAndGuard(p, serial, kGuardWord);
    FillNew(p, nb - kChunkOverhead);
    return ChunkToMem(p);
}

// A cached chunk of exactly nb bytes of heap m, with its new serial; null
// when there is none.
inline Chunk* TakeCached(Mspace* m, size_t nb, uint32_t* serial) {
    HeapCache* c = ThreadHeapCache();
    if (!EnterCache(c)) return nullptr;
    Chunk* p = nullptr;
    if (HeapCacheSlot* s = SlotOf(c, m)) {
        const unsigned k = CacheClass(nb);
        if (s->count[k] != 0) {
            p = static_cast<Chunk*>(s->first[k]);
            s->first[k] = CachedLink(p);
            --s->count[k];
            *serial = (m->flags & kHeapLocked) ? SlotSerial(m, s) : m->allocationCount++;
        }
    }
    LeaveCache(c);
    return p;
}

// The thread's own heap is asked first: it is the unlocked heap that a
// thread uses outside scopes.
inline bool ThreadUsesHeap(const Mspace* m) {
    return t_ownHeap == m || t_currentHeap == m;
}

// Sends block cut of the slot and every block cached before it to the
// heap, oldest first; what stays was freed after all that goes, so the heap
// still sees the frees in their order. Each list runs from its newest block
// to its oldest, so what goes is the tail of each list.
const char* DrainFrom(HeapCacheSlot* slot, Chunk* cut) {
    const uint32_t newest = slot->sequence;
    const uint32_t cutAge = newest - LoadSerial(cut);
    Chunk* going[kCacheClasses * kCacheDepth + kCacheDeferred];
    size_t count = 0;
    for (unsigned j = 0; j < kCacheClasses; ++j) {
        Chunk** link = reinterpret_cast<Chunk**>(&slot->first[j]);
        uint32_t kept = 0;
        while (*link != nullptr && newest - LoadSerial(*link) < cutAge) {
            link = &CachedLink(*link);
            ++kept;
        }
        for (Chunk* p = *link; p != nullptr; p = CachedLink(p)) going[count++] = p;
        *link = nullptr;
        slot->count[j] = kept;
    }
    uint32_t keptDeferred = 0;
    for (uint32_t i = 0; i < slot->deferredCount; ++i) {
        Chunk* p = static_cast<Chunk*>(slot->deferred[i]);
        if (newest - LoadSerial(p) < cutAge)
            slot->deferred[keptDeferred++] = p;
        else
            going[count++] = p;
    }
    slot->deferredCount = keptDeferred;
    std::sort(going, going + count, [newest](Chunk* a, Chunk* b) {
        return newest - LoadSerial(a) > newest - LoadSerial(b);
    });
    Failure f;
    Mspace* m = slot->heap.load(std::memory_order_relaxed);
    HeapLock lock(m);
    for (size_t i = 0; i < count && f.text == nullptr; ++i) FreeChunk(m, going[i], f);
    return f.text;
}

// Makes room in the slot's full list k: the newest half of that list stays
// with every block of the slot cached after the oldest of them.
const char* DrainOlderHalf(HeapCacheSlot* slot, unsigned k) {
    Chunk* cut = static_cast<Chunk*>(slot->first[k]);
    for (uint32_t i = 0; i < kCacheDepth / 2; ++i) cut = CachedLink(cut);
    return DrainFrom(slot, cut);
}

// Takes a small block being freed into the calling thread's cache, once
// the checks that FreeChunk makes under the lock passed here, in the same
// order. False when the block is to be freed into the heap instead (the
// thread has no cache now); true when it was cached or found broken (f
// names the error then).
inline bool PutCached(Mspace* m, Chunk* p, Failure& f) {
    const size_t size = HeldSize(p);
    if (size > kMaxSmallSize || !g_heapCachesOn.load(std::memory_order_relaxed)) return false;
    if (!(LoadHead(ChunkAt(p, size)) & kPrevInUse)) [[unlikely]] {
        f.Set("heap error: block not in use");
        return true;
    }
    if (reinterpret_cast<char*>(p) < __atomic_load_n(&m->lowestAddress, __ATOMIC_RELAXED)) {
        f.Set("heap error: block below the heap");
        return true;
    }
    // An unlocked heap's blocks are cached only by a thread that uses the
    // heap: a slot is drained whenever its thread sees fit, which another
    // thread may not do while the heap is in use.
    if (!(m->flags & kHeapLocked) && !ThreadUsesHeap(m)) return false;
    HeapCache* c = ThreadHeapCache();
    if (!EnterCache(c)) return false;
    HeapCacheSlot* slot = SlotOf(c, m);
    if (slot == nullptr) [[unlikely]] {
        for (HeapCacheSlot& s : c->slots) {
            if (s.heap.load(std::memory_order_relaxed) == nullptr) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            slot = &c->slots[c->nextSlot++ % kCacheSlots];
            if (const char* error = DrainCacheSlot(slot, true)) f.Set(error);
        }
        slot->heap.store(m, std::memory_order_relaxed);
        t_heapCacheHint = slot;
    }
    const unsigned k = CacheClass(size);
    if (slot->count[k] >= kCacheDepth) [[unlikely]] {
        if (const char* error = DrainOlderHalf(slot, k)) f.Set(error);
    }
    // The serial word keeps the order of the frees meanwhile.
    StoreSerialAndGuard(p, slot->sequence++, kCachedGuard);
    CachedLink(p) = static_cast<Chunk*>(slot->first[k]);
    slot->first[k] = p;
    ++slot->count[k];
    LeaveCache(c);
    return true;
}

// True when the slot holds any block: its counts or-ed 16 bytes at a time
// (the last load overlaps the one before).
inline bool SlotHolds(const HeapCacheSlot* s) {
    static_assert(sizeof(s->count) > 32 && sizeof(s->count) <= 64);
    const char* counts = reinterpret_cast<const char*>(s->count);
    auto load = [&](size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + at));
    };
    const __m128i any = _mm_or_si128(_mm_or_si128(load(0), load(16)),
                                     _mm_or_si128(load(32), load(sizeof(s->count) - 16)));
    return s->deferredCount != 0 ||
           _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xFFFF;
}

// Before a block too large for the lists is freed into m, the blocks this
// thread cached for m must reach m first, so that m sees the frees in
// order. A block of up to kMaxDeferredSize bytes joins them instead and
// goes to m with them, after the checks its free would make now; when the
// waiting ones are full, the older half of them goes first with every block
// cached before them. A larger block sends the slot back first. True when
// the block was kept (or found broken: f names the error).
bool DeferOrDrain(Mspace* m, Chunk* p, Failure& f) {
    HeapCache* c = t_heapCache;
    if (c == nullptr || !EnterCache(c)) return false;
    HeapCacheSlot* s =
        t_heapCacheHint->heap.load(std::memory_order_relaxed) == m ? t_heapCacheHint : SlotOf(c, m);
    bool kept = false;
    if (s != nullptr && SlotHolds(s)) {
        const size_t size = HeldSize(p);
        if (size <= kMaxDeferredSize && g_heapCachesOn.load(std::memory_order_relaxed) &&
            ((m->flags & kHeapLocked) || ThreadUsesHeap(m))) {
            kept = true;
            const char* error =
                s->deferredCount < kCacheDeferred
                    ? nullptr
                    : DrainFrom(s, static_cast<Chunk*>(s->deferred[kCacheDeferred / 2 - 1]));
            if (error != nullptr) {
                f.Set(error);
            } else if (!(LoadHead(ChunkAt(p, size)) & kPrevInUse)) {
                f.Set("heap error: block not in use");
            } else if (reinterpret_cast<char*>(p) <
                       __atomic_load_n(&m->lowestAddress, __ATOMIC_RELAXED)) {
                f.Set("heap error: block below the heap");
            } else {
                StoreSerialAndGuard(p, s->sequence++, kCachedGuard);
                s->deferred[s->deferredCount++] = p;
            }
        } else if (const char* error = DrainCacheSlot(s, false)) {
            f.Set(error);
        }
    }
    LeaveCache(c);
    return kept;
}

// Gives every block of m cached by any thread back to m, so that walks and
// figures see what they would without the caches; forget also frees the
// slots (m is going away). The caller holds no heap lock.
void FlushCaches(Mspace* m, bool forget = false) {
    if (const char* error = FlushHeapCaches(m, forget)) RaiseHeapError(error);
}

// Carves a block of nb bytes under the heap's lock, stamps and fills it.
[[gnu::noinline]] void* AllocFromHeap(Mspace* m, size_t nb) {
    Failure f;
    Chunk* p;
    // Taken under the lock: neighbours rewrite the head once it is released.
    size_t usable = 0;
    {
        HeapLock lock(m);
        p = AllocChunk(m, nb, f);
        if (p != nullptr) {
            StampBlock(m, p);
            usable = ChunkSize(p) - kChunkOverhead;
        }
    }
    if (f.text != nullptr) {
        RaiseHeapError(f.text);
        return nullptr;
    }
    if (f.unreservedSize != 0) ReportOutOfAddressSpace(f.unreservedSize);
    if (p == nullptr) return nullptr;
    FillNew(p, usable);
    return ChunkToMem(p);
}

// The full path of an allocation: every check, the thread's whole cache,
// then the heap.
[[gnu::noinline]] void* LockedAlloc(Mspace* m, size_t n) {
    if (!ValidHeap(m)) [[unlikely]] {
        RaiseHeapError("heap error: bad heap record");
        return nullptr;
    }
    if (n >= kMaxRequest) [[unlikely]] {
        RaiseHeapError("heap error: request too large");
        return nullptr;
    }
    if (AllocFaultInjected()) return nullptr;
    const size_t nb = RequestToSize(n);
    if (nb <= kMaxSmallSize && g_heapCachesOn.load(std::memory_order_relaxed)) {
        uint32_t serial;
        if (Chunk* p = TakeCached(m, nb, &serial)) {
            return HandOutCached(p, nb, serial);
        }
    }
    return AllocFromHeap(m, nb);
}

// The inline path of a small request (n <= kMaxSmallRequest): a chunk from
// the slot the thread used last, when that slot serves m and holds one of
// the size. Null sends the request down the full path, which makes every
// check again in its order; nothing has changed then.
inline __attribute__((always_inline)) void* AllocCachedInline(Mspace* m, size_t n) {
    HeapCache* c = t_heapCache;
    if (c == nullptr || g_allocFaultBudget.load(std::memory_order_relaxed) >= 0) return nullptr;
    if (!EnterCache(c)) return nullptr;
    HeapCacheSlot* s = t_heapCacheHint;
    const size_t nb = RequestToSize(n);
    const unsigned k = CacheClass(nb);
    Chunk* p = static_cast<Chunk*>(s->first[k]);
    // A slot names a live heap: its record may be read once the slot
    // matches. A locked heap's batch of serials is refilled on the full
    // path, which keeps this one free of calls.
    if (s->heap.load(std::memory_order_relaxed) != m || p == nullptr || m->magic != kProcessMagic ||
        ((m->flags & kHeapLocked) && s->serialNext == s->serialEnd)) [[unlikely]] {
        LeaveCache(c);
        return nullptr;
    }
    s->first[k] = CachedLink(p);
    --s->count[k];
    const uint32_t serial = (m->flags & kHeapLocked) ? s->serialNext++ : m->allocationCount++;
    LeaveCache(c);
    return HandOutCached(p, nb, serial);
}

// The inline path of a free: a small block whose checks all pass goes into
// the slot the thread used last, when that slot serves its heap and has
// room. False sends the block down the full path, which makes every check
// again in its order; nothing has changed then.
inline __attribute__((always_inline)) bool FreeCachedInline(Chunk* p) {
    const size_t head = LoadHead(p);
    const size_t size = head & ~kFlagBits;
    if (!(head & kInUse) || size - kMinChunkSize > kMaxSmallSize - kMinChunkSize) return false;
    constexpr uint64_t kGuardPair = uint64_t{kGuardWord} << 32 | kGuardWord;
    if (*FrontGuard(p) != kGuardWord ||
        *reinterpret_cast<const Word64*>(BackGuards(p, size)) != kGuardPair)
        return false;
    Chunk* next = ChunkAt(p, size);
    const uintptr_t owner = next->prevFoot ^ uintptr_t { kProcessMagic };
    if (!(LoadHead(next) & kPrevInUse) || !g_heapCachesOn.load(std::memory_order_relaxed))
        return false;
    HeapCache* c = t_heapCache;
    if (c == nullptr || !EnterCache(c)) return false;
    HeapCacheSlot* s = t_heapCacheHint;
    Mspace* m = reinterpret_cast<Mspace*>(owner);
    const unsigned k = CacheClass(size);
    // A slot names a live heap: its record may be read once the slot
    // matches.
    if (s->heap.load(std::memory_order_relaxed) != m || m->magic != kProcessMagic ||
        s->count[k] >= kCacheDepth ||
        reinterpret_cast<char*>(p) < __atomic_load_n(&m->lowestAddress, __ATOMIC_RELAXED) ||
        (!(m->flags & kHeapLocked) && !ThreadUsesHeap(m))) [[unlikely]] {
        LeaveCache(c);
        return false;
    }
    StoreSerialAndGuard(p, s->sequence++, kCachedGuard);
    CachedLink(p) = static_cast<Chunk*>(s->first[k]);
    s->first[k] = p;
    ++s->count[k];
    LeaveCache(c);
    return true;
}

// ---------------------------------------------------------------------------
// Walks

enum class WalkStep { Go, Stop };

// Visits every chunk of every segment up to the top or the trailer:
// visit(chunk, inUse, segment). The caller holds the lock.
template <typename Visit>
void WalkHeap(Mspace* m, Visit&& visit) {
    for (HeapSegment* s = &m->firstSegment; s != nullptr; s = s->next) {
        Chunk* end = TrailerOf(s);
        for (Chunk* q = FirstChunkOf(s); q < end && q != m->top; q = NextChunk(q)) {
            if (q->head == kFenceHead || ChunkSize(q) == 0) break;
            if (visit(q, IsInUse(q)) == WalkStep::Stop) return;
        }
    }
}

inline Chunk* HeapRecordChunk(Mspace* m) {
    return MemToChunk(m);
}

constexpr int kDumpLines = 80;
constexpr size_t kDumpLineSize = 96;

struct DumpText {
    char header[kDumpLineSize];
    char lines[kDumpLines][kDumpLineSize];
    int lineCount = 0;
    char footer[kDumpLineSize];

    void Write() const {
        platform::OutputDebugString(header);
        for (int i = 0; i < lineCount; ++i) platform::OutputDebugString(lines[i]);
        platform::OutputDebugString(footer);
    }
};

// Lines are formatted under the lock but written after it is released, so
// that an output hook may allocate from the same heap.
template <typename Line>
void DumpHeap(Mspace* m, bool inUse, const char* totalFormat, Line&& formatLine) {
    if (!ValidHeap(m)) {
        RaiseHeapError("heap error: bad heap record");
        return;
    }
    FlushCaches(m);
    DumpText text;
    {
        HeapLock lock(m);
        snprintf(text.header, kDumpLineSize, "dump of mspace %016llX (%d): %zuK footprint\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m)),
                 static_cast<int>(m->heapNumber), m->footprint / 1024);
        int count = 0;
        size_t bytes = 0;
        Chunk* record = HeapRecordChunk(m);
        WalkHeap(m, [&](Chunk* q, bool used) {
            if (used != inUse) return WalkStep::Go;
            if (inUse && (q == record || LoadSerial(q) == kSerialHidden)) return WalkStep::Go;
            const size_t size = inUse ? ChunkSize(q) - kChunkOverhead : ChunkSize(q);
            if (text.lineCount < kDumpLines) formatLine(text.lines[text.lineCount++], q, size);
            ++count;
            bytes += size;
            return WalkStep::Go;
        });
        snprintf(text.footer, kDumpLineSize, totalFormat, count, bytes);
    }
    text.Write();
}

}  // namespace

// ---------------------------------------------------------------------------
// Heaps

Mspace* CreateMspace(HeapRegion* region, size_t capacity, bool locked) {
    if (!SetUpParameters()) {
        RaiseHeapError("heap error: page size or granule not a power of two");
        return nullptr;
    }
    if (capacity >= kMaxRequest - g_pageSize - kHeapRecordChunkSize) return nullptr;
    const size_t wanted = capacity == 0 ? g_granule : AlignUp(capacity, g_granule);
    // Rounding a capacity within a granule of the address space's end wraps.
    if (wanted < capacity) return nullptr;
    const size_t firstCommit = g_granule;

    char* base = nullptr;
    uint32_t segmentFlags = kSegmentOwned;
    Mspace* m = nullptr;
    {
        GlobalLock lock;
        if (region != nullptr && region->size != 0) {
            base = reinterpret_cast<char*>(FindRegionRange(region, wanted));
            if (base != nullptr) segmentFlags |= kSegmentInRegion;
        }
        if (base == nullptr) base = static_cast<char*>(TryReserveAddressSpace(wanted));
        if (base != nullptr && !platform::CommitPages(base, firstCommit)) {
            if (!(segmentFlags & kSegmentInRegion)) platform::ReleaseAddressRange(base, wanted);
            return nullptr;
        }
        if (base != nullptr) {
            Chunk* recordChunk = ChunkAt(base, kSegmentChunkOffset);
            m = static_cast<Mspace*>(ChunkToMem(recordChunk));
            memset(static_cast<void*>(m), 0, sizeof(Mspace));
            for (unsigned i = 0; i < kSmallBinCount; ++i) {
                Chunk* b = SmallBin(m, i);
                b->fd = b->bk = b;
            }
            m->lowestAddress = base;
            m->magic = g_processMagic;
            m->heapNumber = static_cast<uint32_t>(platform::InterlockedIncrement(&g_heapCounter));
            m->flags = locked ? kDefaultHeapFlags : (kDefaultHeapFlags & ~kHeapLocked);
            m->region = (segmentFlags & kSegmentInRegion) ? region : nullptr;
            m->firstSegment =
                HeapSegment{base, wanted, nullptr, firstCommit, nullptr, segmentFlags};
            m->footprint = m->maxFootprint = firstCommit;

            StoreHead(recordChunk, kHeapRecordChunkSize | kInUseBits);
            m->top = ChunkAt(recordChunk, kHeapRecordChunkSize);
            m->topSize =
                firstCommit - kSegmentChunkOffset - kHeapRecordChunkSize - kSegmentTrailerSize;
            StoreHead(m->top, m->topSize | kPrevInUse);
            GuardBlock(m, recordChunk);
            *SerialWord(recordChunk) = 0;
            PlaceTrailer(&m->firstSegment, 0);
            if (segmentFlags & kSegmentInRegion) InsertRegionRange(region, &m->firstSegment);
        }
    }
    if (base == nullptr) ReportOutOfAddressSpace(wanted);
    return m;
}

size_t DestroyMspace(Mspace* m) {
    if (!ValidHeap(m)) {
        RaiseHeapError("heap error: bad heap record");
        return 0;
    }
    // No thread may keep a block (or a slot) of the heap past this point.
    FlushCaches(m, true);
    GlobalLock lock;
    m->magic = 0;
    HeapRegion* region = m->region;
    size_t given = 0;
    // The first segment holds the heap record: it goes last.
    HeapSegment* s = m->firstSegment.next;
    while (s != nullptr) {
        const HeapSegment copy = *s;
        if (copy.flags & kSegmentOwned) {
            platform::DecommitPages(copy.base, copy.committedSize);
            platform::ReleaseAddressRange(copy.base, copy.reservedSize);
            given += copy.committedSize;
        }
        s = copy.next;
    }
    const HeapSegment first = m->firstSegment;
    if (first.flags & kSegmentInRegion) RemoveRegionRange(region, &m->firstSegment);
    given += first.committedSize;
    platform::DecommitPages(first.base, first.committedSize);
    if (!(first.flags & kSegmentInRegion))
        platform::ReleaseAddressRange(first.base, first.reservedSize);
    return given;
}

int MspaceTrim(Mspace* m, size_t pad) {
    if (!ValidHeap(m)) {
        RaiseHeapError("heap error: bad heap record");
        return 0;
    }
    if (pad >= kMaxRequest) return 0;
    FlushCaches(m);
    Failure f;
    int released = 0;
    {
        HeapLock lock(m);
        if (m->top != nullptr && m->topSize > pad + kMinChunkSize) {
            const size_t extra = (m->topSize - pad - kMinChunkSize) & ~(g_granule - 1);
            HeapSegment* s = SegmentHolding(m, m->top);
            if (extra > 0 && s != nullptr && (s->flags & kSegmentOwned) &&
                s->committedSize >= extra) {
                // The trailer (which may hold the live record) moves down
                // before the pages behind it go.
                s->committedSize -= extra;
                m->topSize -= extra;
                StoreHead(m->top, m->topSize | kPrevInUse);
                s = MoveTrailer(m, s, 0);
                platform::DecommitPages(s->base + s->committedSize, extra);
                m->footprint -= extra;
                released = 1;
            }
        }
        // Segments after the first that hold nothing but one free chunk.
        HeapSegment* pred = &m->firstSegment;
        for (HeapSegment* s = pred->next; s != nullptr;) {
            HeapSegment* next = s->next;
            Chunk* q = FirstChunkOf(s);
            const size_t qsize = ChunkSize(q);
            if ((s->flags & kSegmentOwned) && q != m->top && !IsInUse(q) &&
                reinterpret_cast<char*>(q) + qsize == reinterpret_cast<char*>(TrailerOf(s))) {
                if (q == m->victim) {
                    m->victim = nullptr;
                    m->victimSize = 0;
                } else if (!UnlinkChunk(m, q, qsize, f)) {
                    break;
                }
                const HeapSegment copy = *s;
                pred->next = next;
                m->footprint -= copy.committedSize;
                {
                    GlobalLock global;
                    platform::DecommitPages(copy.base, copy.committedSize);
                    platform::ReleaseAddressRange(copy.base, copy.reservedSize);
                }
                released = 1;
            } else {
                pred = s;
            }
            s = next;
        }
    }
    if (f.text != nullptr) RaiseHeapError(f.text);
    return released;
}

void MspaceStats(HeapStats* out, Mspace* m) {
    *out = HeapStats{};
    if (!ValidHeap(m)) {
        RaiseHeapError("heap error: bad heap record");
        return;
    }
    FlushCaches(m);
    HeapLock lock(m);
    for (HeapSegment* s = &m->firstSegment; s != nullptr; s = s->next) ++out->segments;
    WalkHeap(m, [&](Chunk* q, bool used) {
        if (used) {
            ++out->usedBlocks;
            out->usedBytes += ChunkSize(q) - kChunkOverhead;
        } else {
            ++out->freeBlocks;
            out->freeBytes += ChunkSize(q);
        }
        return WalkStep::Go;
    });
    out->footprint = m->footprint;
    out->maxFootprint = m->maxFootprint;
    out->allocationCount = __atomic_load_n(&m->allocationCount, __ATOMIC_RELAXED);
}

void MspaceDump(Mspace* m) {
    DumpHeap(m, true, "total %d blocks %zu bytes\n", [](char* line, Chunk* q, size_t size) {
        snprintf(line, kDumpLineSize, "%016llX (%d): %zu bytes\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ChunkToMem(q))),
                 static_cast<int>(LoadSerial(q) & ~kSerialCounted), size);
    });
}

void MspaceDumpFree(Mspace* m) {
    DumpHeap(m, false, "total %d free chunks %zu bytes\n", [](char* line, Chunk* q, size_t size) {
        snprintf(line, kDumpLineSize, "%016llX: %zu bytes free\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(q)), size);
    });
}

void MspaceHideBlocks(Mspace* m) {
    if (!ValidHeap(m)) {
        RaiseHeapError("heap error: bad heap record");
        return;
    }
    FlushCaches(m);
    HeapLock lock(m);
    Chunk* record = HeapRecordChunk(m);
    WalkHeap(m, [&](Chunk* q, bool used) {
        if (used && q != record) __atomic_store_n(SerialWord(q), kSerialHidden, __ATOMIC_RELAXED);
        return WalkStep::Go;
    });
}

void MspaceSetAllocationCount(Mspace* m, uint32_t count) {
    if (!ValidHeap(m)) return;
    FlushCaches(m);
    HeapLock lock(m);
    __atomic_store_n(&m->allocationCount, count, __ATOMIC_RELAXED);
}

uint32_t MspaceHeapNumber(const Mspace* m) {
    return ValidHeap(m) ? m->heapNumber : 0;
}

size_t MspaceFootprint(const Mspace* m) {
    if (!ValidHeap(m)) return 0;
    HeapLock lock(const_cast<Mspace*>(m));
    return m->footprint;
}

// ---------------------------------------------------------------------------
// Blocks

void* MspaceAlloc(Mspace* m, size_t n) {
    if (n <= kMaxSmallRequest) {
        if (void* p = AllocCachedInline(m, n)) return p;
    }
    return LockedAlloc(m, n);
}

void* MspaceCalloc(Mspace* m, size_t count, size_t size) {
    size_t n;
    if (__builtin_mul_overflow(count, size, &n)) n = ~size_t{0};
    void* p = LockedAlloc(m, n);
    if (p != nullptr) memset(p, 0, HeldSize(MemToChunk(p)) - kChunkOverhead);
    return p;
}

void* MspaceAllocAligned(Mspace* m, size_t alignment, size_t n) {
    if (alignment <= kChunkAlign) return LockedAlloc(m, n);
    if (alignment > (kMaxRequest >> 1)) {
        RaiseHeapError("heap error: request too large");
        return nullptr;
    }
    if (!IsPowerOfTwo(alignment)) {
        size_t a = kChunkAlign * 2;
        while (a < alignment) a <<= 1;
        alignment = a;
    }
    if (n >= kMaxRequest - alignment - kMinChunkSize) {
        RaiseHeapError("heap error: request too large");
        return nullptr;
    }
    char* mem = static_cast<char*>(LockedAlloc(m, n + alignment + kMinChunkSize));
    if (mem == nullptr) return nullptr;
    Chunk* p = MemToChunk(mem);
    const size_t nb = RequestToSize(n);
    Failure f;
    {
        HeapLock lock(m);
        const uint32_t serial = *SerialWord(p);
        if (reinterpret_cast<uintptr_t>(mem) % alignment != 0) {
            char* aligned =
                reinterpret_cast<char*>(AlignUp(reinterpret_cast<uintptr_t>(mem), alignment));
            if (size_t(aligned - mem) < kMinChunkSize) aligned += alignment;
            Chunk* q = MemToChunk(aligned);
            const size_t lead = size_t(aligned - mem);
            const size_t qsize = ChunkSize(p) - lead;
            // The lead becomes a block of its own and is freed.
            StoreHead(p, (p->head & kPrevInUse) | lead | kInUse);
            StoreHead(q, qsize | kInUseBits);
            *SerialWord(q) = serial;
            GuardBlock(m, q);
            GuardBlock(m, p);
            if (!FreeChunk(m, p, f)) q = nullptr;
            p = q;
        }
        if (p != nullptr && !ShrinkChunk(m, p, nb, f)) p = nullptr;
    }
    if (f.text != nullptr) {
        RaiseHeapError(f.text);
        return nullptr;
    }
    return p != nullptr ? ChunkToMem(p) : nullptr;
}

namespace {

[[gnu::noinline]] void FreeIntoHeap(Mspace* m, Chunk* p, Failure& f) {
    if (HeldSize(p) > kMaxSmallSize && DeferOrDrain(m, p, f)) return;
    HeapLock lock(m);
    if (f.text == nullptr) FreeChunk(m, p, f);
}

// The full path of a free: every check in order, the thread's whole cache,
// then the heap.
[[gnu::noinline]] void FreeBlock(void* mem) {
    Chunk* p = MemToChunk(mem);
    Failure f;
    Mspace* m = CheckBlock(p, f);
    if (m != nullptr && !PutCached(m, p, f)) FreeIntoHeap(m, p, f);
    if (f.text != nullptr) [[unlikely]]
        RaiseHeapError(f.text);
}

}  // namespace

void MemFree(void* mem) {
    if (mem == nullptr) return;
    if (!FreeCachedInline(MemToChunk(mem))) FreeBlock(mem);
}

void* MemRealloc(void* mem, size_t n) {
    if (n == 0) {
        MemFree(mem);
        return nullptr;
    }
    Chunk* p = MemToChunk(mem);
    Failure f;
    Mspace* m = CheckBlock(p, f);
    if (m == nullptr) {
        RaiseHeapError(f.text);
        return nullptr;
    }
    const size_t nb = n < kMaxRequest ? RequestToSize(n) : 0;
    size_t oldUsable;
    {
        HeapLock lock(m);
        const size_t size = ChunkSize(p);
        oldUsable = size - kChunkOverhead;
        if (!CheckSuccessor(p, f)) {
            // Raised below.
        } else if (n >= kMaxRequest) {
            f.Set("heap error: request too large");
        } else if (!OkAddress(m, p)) {
            f.Set("heap error: block below the heap");
        } else if (size >= nb) {
            if (size - nb >= kMinChunkSize) {
                if (ShrinkChunk(m, p, nb, f)) {
                    __atomic_store_n(SerialWord(p), NextSerial(m), __ATOMIC_RELAXED);
                }
            }
            if (f.text == nullptr) return mem;
        } else if (ChunkAt(p, size) == m->top && nb + kMinChunkSize <= size + m->topSize) {
            if (AllocFaultInjected()) return nullptr;
            const size_t newTopSize = size + m->topSize - nb;
            StoreHead(p, (p->head & kPrevInUse) | nb | kInUse);
            Chunk* newTop = ChunkAt(p, nb);
            StoreHead(newTop, newTopSize | kPrevInUse);
            m->top = newTop;
            m->topSize = newTopSize;
            StampBlock(m, p);
            return mem;
        }
    }
    if (f.text != nullptr) {
        RaiseHeapError(f.text);
        return nullptr;
    }
    void* fresh = LockedAlloc(m, n);
    if (fresh == nullptr) return nullptr;
    memcpy(fresh, mem, oldUsable < n ? oldUsable : n);
    MemFree(mem);
    return fresh;
}

void* MemResize(void* p, size_t n) {
    if (p == nullptr) return LockedAlloc(CurrentHeap(), n);
    return MemRealloc(p, n);
}

void* ResizeBlock(void** slot, size_t n) {
    void* p = *slot;
    if (p == nullptr && n == 0) return nullptr;
    void* result = p == nullptr ? LockedAlloc(CurrentHeap(), n) : MemRealloc(p, n);
    if (result != nullptr || n == 0) *slot = result;
    return result;
}

size_t MemResizeInPlace(void* mem, size_t n) {
    if (mem == nullptr) return 0;
    Chunk* p = MemToChunk(mem);
    Failure f;
    Mspace* m = CheckBlock(p, f);
    if (m == nullptr) {
        RaiseHeapError(f.text);
        return 0;
    }
    size_t usable;
    {
        HeapLock lock(m);
        size_t size = ChunkSize(p);
        if (!CheckSuccessor(p, f)) {
            // Raised below.
        } else if (!OkAddress(m, p)) {
            f.Set("heap error: block below the heap");
        } else if (n < kMaxRequest && size < RequestToSize(n) && ChunkAt(p, size) == m->top &&
                   m->topSize > kMinChunkSize && !AllocFaultInjected()) {
            size_t nb = RequestToSize(n);
            const size_t reach = size + m->topSize - kMinChunkSize;
            if (nb > reach) nb = reach;
            const size_t newTopSize = size + m->topSize - nb;
            StoreHead(p, (p->head & kPrevInUse) | nb | kInUse);
            Chunk* newTop = ChunkAt(p, nb);
            StoreHead(newTop, newTopSize | kPrevInUse);
            m->top = newTop;
            m->topSize = newTopSize;
            StampBlock(m, p);
            size = nb;
        }
        usable = size - kChunkOverhead;
    }
    if (f.text != nullptr) {
        RaiseHeapError(f.text);
        return 0;
    }
    return usable;
}

size_t MemBlockSize(const void* mem) {
    if (mem == nullptr) return 0;
    Chunk* p = MemToChunk(mem);
    const size_t head = LoadHead(p);
    if (!(head & kInUse) || *FrontGuard(p) == kCachedGuard) return 0;
    return (head & ~kFlagBits) - kChunkOverhead;
}

size_t MemCountBlock(void* mem, int counted) {
    if (mem == nullptr) return 0;
    Chunk* p = MemToChunk(mem);
    if (counted)
        __atomic_fetch_or(SerialWord(p), kSerialCounted, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(SerialWord(p), ~kSerialCounted, __ATOMIC_RELAXED);
    return HeldSize(p) - kChunkOverhead;
}

Mspace* MemOwner(const void* mem) {
    if (mem == nullptr) return nullptr;
    Chunk* p = MemToChunk(mem);
    return reinterpret_cast<Mspace*>(ChunkAt(p, HeldSize(p))->prevFoot ^ uintptr_t{g_processMagic});
}

uint32_t MemSerial(const void* mem) {
    return mem == nullptr ? 0 : LoadSerial(MemToChunk(mem));
}

void SetAllocFaultAfter(int64_t count) {
    t_allocFaultHit = false;
    g_allocFaultFired.store(false);
    g_allocFaultOnce.store(false);
    g_allocFaultBudget.store(count < 0 ? -1 : count);
}

void SetAllocFaultOnceAfter(int64_t count) {
    t_allocFaultHit = false;
    g_allocFaultFired.store(false);
    g_allocFaultBudget.store(-1);
    g_allocFaultOnce.store(count >= 0);
    g_allocFaultBudget.store(count < 0 ? -1 : count);
}

bool AllocFaultHappened() {
    return g_allocFaultFired.load();
}

void* MspaceAllocPastFaults(Mspace* m, size_t alignment, size_t n) {
    if (!t_allocFaultHit) return nullptr;
    t_allocFaultHit = false;
    ++t_allocFaultsPassed;
    void* p = MspaceAllocAligned(m, alignment, n);
    --t_allocFaultsPassed;
    return p;
}

// The blocks are freed in the order they were cached, which leaves the
// bins as the frees would have left them without the cache.
const char* DrainCacheSlot(HeapCacheSlot* slot, bool forget) {
    Failure f;
    if (Mspace* m = slot->heap.load(std::memory_order_relaxed)) {
        Chunk* blocks[kCacheClasses * kCacheDepth + kCacheDeferred];
        size_t count = 0;
        for (unsigned k = 0; k < kCacheClasses; ++k) {
            for (Chunk* p = static_cast<Chunk*>(slot->first[k]); p != nullptr; p = CachedLink(p))
                blocks[count++] = p;
            slot->first[k] = nullptr;
            slot->count[k] = 0;
        }
        for (uint32_t i = 0; i < slot->deferredCount; ++i)
            blocks[count++] = static_cast<Chunk*>(slot->deferred[i]);
        slot->deferredCount = 0;
        // Sequence numbers may have wrapped: order by distance from the oldest.
        const uint32_t newest = slot->sequence;
        std::sort(blocks, blocks + count, [newest](Chunk* a, Chunk* b) {
            return newest - LoadSerial(a) > newest - LoadSerial(b);
        });
        HeapLock lock(m);
        for (size_t i = 0; i < count && f.text == nullptr; ++i) FreeChunk(m, blocks[i], f);
        if (slot->serialNext != slot->serialEnd) {
            uint32_t end = slot->serialEnd;
            __atomic_compare_exchange_n(&m->allocationCount, &end, slot->serialNext, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        }
        slot->serialNext = slot->serialEnd = 0;
    }
    if (forget) slot->heap.store(nullptr, std::memory_order_relaxed);
    return f.text;
}

// The allocator hooks define the strong version.
__attribute__((weak)) bool HeapsOwnCLibraryAllocator() {
    return false;
}

}  // namespace runtime
